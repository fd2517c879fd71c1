"""inspect.signature of every public function, method and constructed class
of the native modules: the parameters, their order and their defaults, as
the same callables written in Python would show them.  Methods are shown
bound to an instance (self left out), classmethods bound to their class.
The table names every public callable the modules define (enumerations
aside), so one added without a row fails too.

All signatures are read in one child interpreter (the modules read HOME at
import), then compared case by case."""
import json
import os
import subprocess
import sys

import pytest

from child_env import fresh_env

M = "orvane.mod."

# (module, qualified name, signature).  Defaults that are objects are shown
# by name: classes by their name, enumeration members as TYPE.NAME, other
# objects by the module attribute (or the outside one) that holds them.
SIGNATURES = [
    (M + "analyser.report", "generate_report", '(result_dict, target_report_csv_path)'),
    (M + "kelvra.api.api_shared", "backtest_mode_noeffect", '(func)'),
    (M + "kelvra.api.api_shared", "enable_profile", '(func_list=[])'),
    (M + "kelvra.api.api_shared", "export_as_api", '(func)'),
    (M + "kelvra.api.api_shared", "noop", '(*args, **kwargs)'),
    (M + "kelvra.api.api_shared", "record", '(**kwargs)'),
    (M + "kelvra.api.api_shared", "record_json", '(**kwargs)'),
    (M + "kelvra.api.api_shared", "resume_mode_noeffect", '(func)'),
    (M + "kelvra.api.api_shared", "set_benchmark", '(order_book_id)'),
    (M + "kelvra.data._daygrid_bridge", "ensure_divider_fdx", '(dividers, *args, **kwargs)'),
    (M + "kelvra.data._daygrid_bridge", "ensure_divider_idx", '(dividers, *args, **kwargs)'),
    (M + "kelvra.data._daygrid_bridge", "get_divider_fdx", '(dividers, *args, **kwargs)'),
    (M + "kelvra.data._daygrid_bridge", "get_divider_idx", '(dividers, *args, **kwargs)'),
    (M + "kelvra.data._daygrid_bridge", "next_divider_fdx", '(dividers, *args, **kwargs)'),
    (M + "kelvra.data._daygrid_bridge", "next_divider_idx", '(dividers, *args, **kwargs)'),
    (M + "kelvra.data._daygrid_bridge", "previous_divider_fdx", '(dividers, *args, **kwargs)'),
    (M + "kelvra.data._daygrid_bridge", "previous_divider_idx", '(dividers, *args, **kwargs)'),
    (M + "kelvra.data._daygrid_core", "ensure_divider_fdx", '(dividers, minute_val, offset, match_plus)'),
    (M + "kelvra.data._daygrid_core", "ensure_divider_idx", '(dividers, minute_val, offset, match_plus)'),
    (M + "kelvra.data._daygrid_core", "get_divider_fdx", '(dividers, minute_val)'),
    (M + "kelvra.data._daygrid_core", "get_divider_idx", '(dividers, minute_val)'),
    (M + "kelvra.data._daygrid_core", "next_divider_fdx", '(dividers, minute_val)'),
    (M + "kelvra.data._daygrid_core", "next_divider_idx", '(dividers, minute_val)'),
    (M + "kelvra.data._daygrid_core", "previous_bar_fdx", '(dividers, minute_val, bar_val)'),
    (M + "kelvra.data._daygrid_core", "previous_bar_idx", '(dividers, minute_val, bar_val)'),
    (M + "kelvra.data._daygrid_core", "previous_divider_fdx", '(dividers, minute_val)'),
    (M + "kelvra.data._daygrid_core", "previous_divider_idx", '(dividers, minute_val)'),
    (M + "kelvra.data._daygrid_search", "bisect_left", '(a, x, lo=0, hi=None)'),
    (M + "kelvra.data._daygrid_search", "bisect_right", '(a, x, lo=0, hi=None)'),
    (M + "kelvra.data._daygrid_search", "ensure_divider_fdx", '(dividers, minute_val, offset, match_plus)'),
    (M + "kelvra.data._daygrid_search", "get_divider_fdx", '(dividers, minute_val)'),
    (M + "kelvra.data._daygrid_search", "next_divider_fdx", '(dividers, minute_val)'),
    (M + "kelvra.data._daygrid_search", "previous_divider_fdx", '(dividers, minute_val)'),
    (M + "kelvra.data.side_hdf_cache", "SideHDFCache", '()'),
    (M + "kelvra.data.side_hdf_cache", "SideHDFCache.read", '(sql)'),
    (M + "kelvra.event_hooks", "EventFunc", '(env)'),
    (M + "kelvra.event_hooks", "EventFunc.load_strategy", '(event)'),
    (M + "kelvra.event_hooks", "EventFunc.register", '(name=None)'),
    (M + "kelvra.event_hooks", "EventFunc.register_event", '()'),
    (M + "kelvra.modules.ztcelery_utils.book_util", "get_portfolio_measure", "(market='STOCK')"),
    (M + "kelvra.modules.ztcelery_utils.ztpaper", "ZtPaper", '(stock_market, frequency, paper_id, capital_base, path)'),
    (M + "kelvra.research.normal_query.query_forge", "StrModel", '(name)'),
    (M + "kelvra.research.normal_query.query_forge", "StrModelAttr", '(name, key)'),
    (M + "kelvra.research.normal_query.query_forge", "StrModelAttr.all_", '(obj)'),
    (M + "kelvra.research.normal_query.query_forge", "StrModelAttr.any_", '(obj)'),
    (M + "kelvra.research.normal_query.query_forge", "StrModelAttr.asc", '()'),
    (M + "kelvra.research.normal_query.query_forge", "StrModelAttr.desc", '()'),
    (M + "kelvra.research.normal_query.query_forge", "StrModelAttr.in_", '(obj)'),
    (M + "kelvra.research.normal_query.query_forge", "StrModelAttr.is_", '(obj)'),
    (M + "kelvra.research.normal_query.query_forge", "StrModelAttr.label", '(obj)'),
    (M + "kelvra.research.normal_query.query_forge", "StrQuery", '(*args)'),
    (M + "kelvra.research.normal_query.query_forge", "StrQuery.filter", '(*args)'),
    (M + "kelvra.research.normal_query.query_forge", "StrQuery.limit", '(limit)'),
    (M + "kelvra.research.normal_query.query_forge", "StrQuery.offset", '(limit)'),
    (M + "kelvra.research.normal_query.query_forge", "StrQuery.order_by", '(*args)'),
    (M + "kelvra.setting", "confile", '()'),
    (M + "kelvra.setting", "confile.get", '(key, default=None)'),
    (M + "kelvra.setting", "confile.load", '(force=False)'),
    (M + "kelvra.setting", "confile.set", '(key, value)'),
    (M + "kelvra.simulate", "SimulateService", '(stock_market, frequency, start_time, end_time)'),
    (M + "kelvra.simulate", "SimulateService.gen_mod_config", '(base_config, stock_market, capital_base, **kwargs)'),
    (M + "kelvra.simulate", "SimulateService.main", '(*args, **kwargs)'),
    (M + "kelvra.stream_sink", "KafkaOutput", "(env, daily_last_event, collect_trade=True, style='NORMAL')"),
    (M + "kelvra.stream_sink", "KafkaOutput.backtest_trade_data", '(event)'),
    (M + "kelvra.stream_sink", "KafkaOutput.get_backtest_data", '()'),
    (M + "kelvra.stream_sink", "KafkaOutput.output_profile", '(event)'),
    (M + "kelvra.stream_sink", "KafkaOutput.output_record", '(event)'),
    (M + "kelvra.stream_sink", "KafkaOutput.process_init", '(event)'),
    (M + "kelvra.stream_sink", "KafkaOutput.register_event", '()'),
    (M + "kelvra.stream_sink", "KafkaOutput.system_init", '(event)'),
    (M + "kelvra.stream_sink", "KafkaOutput.trade_add", '(event)'),
    (M + "kelvra.stream_sink", "KafkaOutput.trade_init", '(event)'),
    (M + "kelvra.utils.deferred_import", "DeferredImport", '(module_path)'),
    (M + "kelvra.utils.deferred_import", "DeferredImport.__call__", '(*args, **kwargs)'),
    (M + "kelvra.utils.factor_scrub", "factor_clean", '(df, clean_ty)'),
    (M + "kelvra.utils.kvbcolz", "KvBcolz", '(name)'),
    (M + "kelvra.utils.kvbcolz", "KvBcolz.append", '(symbol, data)'),
    (M + "kelvra.utils.kvbcolz", "KvBcolz.attach", "(symbol, mode='r')"),
    (M + "kelvra.utils.kvbcolz", "KvBcolz.create", '(symbol, data)'),
    (M + "kelvra.utils.kvbcolz", "KvBcolz.delete", '(symbol, force=False)'),
    (M + "kelvra.utils.kvbcolz", "KvBcolz.list", '()'),
    (M + "kelvra.utils.kvbcolz", "KvBcolz.shm_path", '(symbol)'),
    (M + "kelvra.utils.kvbcolz", "attach", "(rootdir, mode='r', **kwargs)"),
    (M + "kelvra.utils.kvbcolz", "lock", '(rootdir, share=False)'),
    (M + "kelvra.utils.kvrpc", "APIClient", "(encoding='utf-8', base_url=None)"),
    (M + "kelvra.utils.kvrpc", "APIClient._request", "(_method='POST', _path='', _headers={}, _timeout=10, _timeout_retry=1, **kwargs)"),
    (M + "kelvra.utils.kvrpc", "APIClient.login", '(username, password)'),
    (M + "kelvra.utils.kvrpc", "APIClient.logout", '()'),
    (M + "kelvra.utils.memo_tools", "activedictval", '(func)'),
    (M + "kelvra.utils.memo_tools", "classlazyval", '(get)'),
    (M + "kelvra.utils.memo_tools", "classttllazyval", '(ttl=None)'),
    (M + "kelvra.utils.memo_tools", "copy_val", '(func)'),
    (M + "kelvra.utils.memo_tools", "global_cache", '(f)'),
    (M + "kelvra.utils.memo_tools", "lazy_property", '(func)'),
    (M + "kelvra.utils.memo_tools", "lazyval", '(get)'),
    (M + "kelvra.utils.memo_tools", "retry", '(except_check=Exception, tries=1, delay=1, backoff=1, logger=system_log)'),
    (M + "kelvra.utils.memo_tools", "retry_on_result", '(except_result, except_return=None, tries=1, delay=1, backoff=1, logger=system_log)'),
    (M + "kelvra.utils.memo_tools", "ttllazyval", '(ttl=None)'),
    (M + "kelvra.utils.memo_tools", "ttllazyval.__call__", '(get)'),
    (M + "kelvra.utils.normalize", "dict_to_nametuple", '(dic, tuple_name)'),
    (M + "kelvra.utils.normalize", "dt_replace_compile", "(query, fields, str_mat='%Y-%m-%d')"),
    (M + "kelvra.utils.normalize", "get_mon_interval", '(dtstr, n)'),
    (M + "kelvra.utils.normalize", "get_symbol_type_rough", '(symbol, /)'),
    (M + "kelvra.utils.normalize", "get_wek_interval", '(dtstr, n)'),
    (M + "kelvra.utils.normalize", "get_yea_interval", '(dtstr, n)'),
    (M + "kelvra.utils.normalize", "nd2_fromiter", '(iterator, dtype, width=None)'),
    (M + "kelvra.utils.normalize", "normalize_symbol", '(symbol, /)'),
    (M + "kelvra.utils.normalize", "pad_nd2", '(a, count)'),
    (M + "kelvra.utils.normalize", "pd_to_namedtuple", '(frame, tuple_name)'),
    (M + "kelvra.utils.recorder", "BacktestLog", '()'),
    (M + "kelvra.utils.recorder", "BacktestLog.error", '(message, *args, **kwargs)'),
    (M + "kelvra.utils.recorder", "BacktestLog.info", '(message, *args, **kwargs)'),
    (M + "kelvra.utils.recorder", "Log", '()'),
    (M + "kelvra.utils.recorder", "Log.error", '(*args, **kwargs)'),
    (M + "kelvra.utils.recorder", "Log.info", '(*args, **kwargs)'),
    (M + "kelvra.utils.recorder", "Log.set_key", '(key)'),
    (M + "kelvra.utils.recorder", "Log.set_limited", '(values, is_limit=True)'),
    (M + "kelvra.utils.recorder", "Log.set_tofile", '(filename)'),
    (M + "kelvra.utils.recorder", "LogEncoder", '(*, skipkeys=False, ensure_ascii=True, check_circular=True, allow_nan=True, sort_keys=False, indent=None, separators=None, default=None)'),
    (M + "kelvra.utils.recorder", "LogEncoder.default", '(o)'),
    (M + "kelvra.utils.recorder", "ShowLog", '()'),
    (M + "kelvra.utils.recorder", "ShowLog.error", '(*args, **kwargs)'),
    (M + "kelvra.utils.recorder", "ShowLog.info", '(*args, **kwargs)'),
    (M + "kelvra.utils.recorder", "ShowLog.warn", '(*args, **kwargs)'),
    (M + "kelvra.utils.recorder", "logtime_support", '(dt_field)'),
    (M + "realtime.mod", "RealtimeTradeMod", '()'),
    (M + "realtime.mod", "RealtimeTradeMod.start_up", '(env, mod_config)'),
    (M + "realtime.mod", "RealtimeTradeMod.tear_down", '(code, exception=None)'),
    (M + "realtime.order_relay", "OrderPolicy", '(symbol, amount, price)'),
    (M + "realtime.order_relay", "OrderPolicy.get_vary_amount", '()'),
    (M + "realtime.order_relay", "OrderPolicy.get_vary_price", '()'),
    (M + "realtime.order_relay", "TradeProxy", '(trade_api, signal_mode=True)'),
    (M + "realtime.order_relay", "TradeProxy.order", '(*args, **kwargs)'),
    (M + "realtime.order_relay", "TradeProxy.sync_to_portfolio", '(portfolio_obj)'),
    (M + "realtime.realtime", "JSONAttrs", '(path)'),
    (M + "realtime.realtime", "JSONAttrs.get", '(name, default=None)'),
    (M + "realtime.realtime", "JSONAttrs.read", '()'),
    (M + "realtime.realtime", "RealtimeService", '(stock_market, frequency, start_time, end_time, name, source_code, capital_base, benchmark, trade_api=None, signal_mode=True)'),
    (M + "realtime.realtime", "RealtimeService.get_task_async", '(tick_dt)'),
    (M + "realtime.realtime", "RealtimeService.get_tradelogs", '(start_time=None, end_time=None)'),
    (M + "realtime.realtime", "RealtimeService.run", '(recover_dt)'),
    (M + "realtime.realtime", "RealtimeService.run_one", '(dt, backtest)'),
    (M + "realtime.realtime", "RealtimeService.run_target", '(target_time, recover_dt)'),
    (M + "realtime.realtime", "RealtimeService.start", '(target_time, recover_dt=False)'),
    (M + "realtime.realtime", "RunTime", '(user_id)'),
    (M + "realtime.realtime", "realtime_trade", "(stock_market='STOCK', frequency='DAILY', dry_run=False, recover_dt=False, **kwargs)"),
    (M + "stock.data.live_bridge", "futures_daily_quotation_get", '(instrument, start_dt, end_dt, field, last_data)'),
    (M + "stock.data.live_bridge", "futures_minute_quotation_get", '(instrument, start_dt, end_dt, field, last_data)'),
    (M + "stock.data.live_bridge", "option_daily_quotation_get", '(instrument, start_dt, end_dt, field, last_data)'),
    (M + "stock.data.live_bridge", "option_minute_quotation_get", '(instrument, start_dt, end_dt, field, last_data)'),
    (M + "stock.data.live_bridge", "quotation_get_remote", '(instrument, start_date, end_date, last_data, fre, fields)'),
    (M + "stock.data.live_bridge", "stock_base", "(instrument, start_dt=None, end_dt=None, date_type='minute', **extra_params)"),
    (M + "stock.data.live_bridge", "stock_daily_quotation_get", '(instrument, start_dt, end_dt, field, last_data)'),
    (M + "stock.data.live_bridge", "stock_minute_quotation_get", '(instrument, start_dt, end_dt, field, last_data)'),
    (M + "stock.data.live_quotes", "BaseDataRequest", '(instrument, extra_params={}, data_fix_fn=None)'),
    (M + "stock.data.live_quotes", "BaseDataRequest.handle_daily", '()'),
    (M + "stock.data.live_quotes", "BaseDataRequest.handle_minute", '()'),
    (M + "stock.data.live_quotes", "BaseDataRequest.set_end", '(end)'),
    (M + "stock.data.live_quotes", "BaseDataRequest.set_start", '(start)'),
    (M + "stock.data.live_quotes", "FutureBaseDataRequest", '(instrument, extra_params={}, **kwargs)'),
    (M + "stock.data.live_quotes", "FutureBaseDataRequest.brennic_quota", '(freq, **data)'),
    (M + "stock.data.live_quotes", "FutureBaseDataRequest.handle_daily", '()'),
    (M + "stock.data.live_quotes", "FutureBaseDataRequest.handle_minute", '()'),
    (M + "stock.data.live_quotes", "OptionBaseDataRequest", '(*args, **kwargs)'),
    (M + "stock.data.live_quotes", "OptionBaseDataRequest.base", '(**kwargs)'),
    (M + "stock.data.live_quotes", "OptionBaseDataRequest.gen_params", '(fre_type)'),
    (M + "stock.data.live_quotes", "OptionBaseDataRequest.handle_daily", '()'),
    (M + "stock.data.live_quotes", "OptionBaseDataRequest.handle_minute", '()'),
    (M + "stock.data.live_quotes", "OptionBaseDataRequest.parse_result", '(return_data)'),
    (M + "stock.data.live_quotes", "RealData", '(logger, request)'),
    (M + "stock.data.live_quotes", "RealData.get_cache_data", '(key)'),
    (M + "stock.data.live_quotes", "RealData.get_live_quotes", '(start, end, date_type)'),
    (M + "stock.data.live_quotes", "RealData.request_daily_data", '()'),
    (M + "stock.data.live_quotes", "RealData.request_data", '(type)'),
    (M + "stock.data.live_quotes", "RealData.request_minute_data", '()'),
    (M + "stock.data.live_quotes", "RealData.set_cache_data", '(key, data)'),
    (M + "stock.data.live_quotes", "RealData.transfer_data", '(raw_data)'),
    (M + "stock.data.live_quotes", "StockBaseDataRequest", '(*args, **kwargs)'),
    (M + "stock.data.live_quotes", "StockBaseDataRequest.handle_daily", '()'),
    (M + "stock.data.live_quotes", "StockBaseDataRequest.handle_minute", "(freq='m')"),
    (M + "stock.data.live_quotes", "is_valid_future_date", '(now, /)'),
    (M + "stock.data.live_quotes", "is_valid_stock_date", '(now, /)'),
    (M + "stock.data.live_quotes", "trans_kelvra_code", '(instrument, with_market=False)'),
    (M + "stock.data.rapid_feed", "FastDataSource", '(*args, **kwargs)'),
    (M + "stock.data.rapid_feed", "FastDataSource.available_data_range", '(frequency)'),
    (M + "stock.data.rapid_feed", "FastDataSource.date_instryments", '(date)'),
    (M + "stock.data.rapid_feed", "FastDataSource.date_range_bars", '(instrument, start_date, end_date, frequency, fields, skip_suspended=False, include_now=False, adjust_type=None, adjust_orig=None)'),
    (M + "stock.data.rapid_feed", "FastDataSource.extra_bar", '(table, order_book_id, dt)'),
    (M + "stock.data.rapid_feed", "FastDataSource.extra_bars", '(table, order_book_id, fields=None)'),
    (M + "stock.data.rapid_feed", "FastDataSource.extra_date_range_bars", '(table, order_book_id, fields, start_date, end_date)'),
    (M + "stock.data.rapid_feed", "FastDataSource.extra_history_bars", '(table, order_book_id, fields, length, end_date)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_after_trade_date", '(trading_dt)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_bar", '(instrument, dt, frequency)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_close_price", '(instrument, trade_date)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_dividend", '(order_book_id, dt)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_futures_info", '(symbol, symbol_date)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_margin_info", '(instrument)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_merge_ticks", '(order_book_id_list, trading_date, last_dt=None)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_offset_bars", '(order_book_id, index_dt, frequency, offset=0)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_pre_close_price", '(instrument, trade_date)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_pre_settle_price", '(instrument, trade_date)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_pre_trade_date", '(trading_dt)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_settle_price", '(instrument, date)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_split", '(order_book_id, dt)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_symbol_type_rough", '(order_book_id)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_ticks", '(instrument, start_dt, end_dt, fields)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_trading_calendar", '()'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_trading_date", '(trading_dt)'),
    (M + "stock.data.rapid_feed", "FastDataSource.get_trading_minutes_for", '(instrument, trading_dt, fill_miss=False)'),
    (M + "stock.data.rapid_feed", "FastDataSource.history_bars", '(instrument, bar_count, frequency, fields, dt, skip_suspended=False, include_now=False, adjust_type=None, adjust_orig=None)'),
    (M + "stock.data.rapid_feed", "FastDataSource.history_ticks", '(instrument, bar_count, fields, dt)'),
    (M + "stock.data.rapid_feed", "FastDataSource.history_window", '(symbol, end_dt, bar_count, frequency, fields, skip_paused, fq, start_dt=None, fq_date=None, df=True)'),
    (M + "stock.data.rapid_feed", "FastDataSource.is_live_quotes", '(end_dt)'),
    (M + "stock.data.rapid_feed", "FastDataSource.is_st", '(order_book_id, trading_dates)'),
    (M + "stock.data.rapid_feed", "FastDataSource.is_suspended", '(order_book_id, trading_dates)'),
    (M + "stock.data.rapid_feed", "FastDataSource.normalize_instryment", '(order_book_id, ty=None)'),
    (M + "stock.decider.commission", "BaseCommission", '()'),
    (M + "stock.decider.commission", "BaseCommission.get_commission", '(trade)'),
    (M + "stock.decider.commission", "BaseCommission.get_symbol_cal_style", "(symbol='default')"),
    (M + "stock.decider.commission", "BaseCommission.set_symbol_cal_style", '(cal_style)'),
    (M + "stock.decider.commission", "FutureCommission", '(multiplier, hedge_type=HEDGE_TYPE.SPECULATION)'),
    (M + "stock.decider.commission", "FutureCommission.get_commission", '(trade)'),
    (M + "stock.decider.commission", "OptionCommission", '()'),
    (M + "stock.decider.commission", "OptionCommission.get_commission", '(trade)'),
    (M + "stock.decider.commission", "StockCommission", '(multiplier, min_commission=5)'),
    (M + "stock.decider.commission", "StockCommission.get_commission", '(trade)'),
    (M + "stock.decider.commission", "StockCommission.get_min_commission", '()'),
    (M + "stock.decider.commission", "StockCommission.get_per_trade_cost", '()'),
    (M + "stock.decider.commission", "StockCommission.get_rate", '()'),
    (M + "stock.decider.tax", "BaseTax", '()'),
    (M + "stock.decider.tax", "BaseTax.get_tax", '(trade)'),
    (M + "stock.decider.tax", "FutureTax", '(rate=0)'),
    (M + "stock.decider.tax", "FutureTax.get_tax", '(trade)'),
    (M + "stock.decider.tax", "OptionTax", '(rate=0)'),
    (M + "stock.decider.tax", "OptionTax.get_tax", '(trade)'),
    (M + "stock.decider.tax", "StockTax", '(rate=None)'),
    (M + "stock.decider.tax", "StockTax.cal_tax", '(symbol, price, amount, side)'),
    (M + "stock.decider.tax", "StockTax.get_tax", '(trade)'),
    (M + "stock.position_model.futures_holding", "FuturePosition", '(order_book_id)'),
    (M + "stock.position_model.futures_holding", "FuturePosition.apply_settlement", '()'),
    (M + "stock.position_model.futures_holding", "FuturePosition.apply_trade", '(trade)'),
    (M + "stock.position_model.futures_holding", "FuturePosition.cal_close_today_amount", '(trade_amount, trade_side)'),
    (M + "stock.position_model.futures_holding", "FuturePosition.end_settlement", '()'),
    (M + "stock.position_model.futures_holding", "FuturePosition.get_close_today_amount", '(trade_side)'),
    (M + "stock.position_model.futures_holding", "FuturePosition.get_state", '()'),
    (M + "stock.position_model.futures_holding", "FuturePosition.init_position_state", '()'),
    (M + "stock.position_model.futures_holding", "FuturePosition.output_json", '()'),
    (M + "stock.position_model.futures_holding", "FuturePosition.set_state", '(state)'),
    (M + "stock.position_model.futures_holding", "FuturePosition.start_settlement", '()'),
    (M + "stock.position_model.futures_holding", "FuturePosition.update_settle_price", '()'),
    (M + "stock.position_model.futures_holding", "FuturePosition.update_trading_state", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition", '(order_book_id)'),
    (M + "stock.position_model.options_holding", "OptionPosition.apply_exercise", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.apply_settlement", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.apply_trade", '(trade)'),
    (M + "stock.position_model.options_holding", "OptionPosition.cal_close_today_amount", '(trade_amount, trade_side)'),
    (M + "stock.position_model.options_holding", "OptionPosition.end_before_trading", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.end_pre_before_trading", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.end_settlement", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.get_state", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.is_expired", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.output_json", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.record_holding_price", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.set_state", '(state)'),
    (M + "stock.position_model.options_holding", "OptionPosition.start_before_trading", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.start_pre_before_trading", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.start_settlement", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.update_last_price", '()'),
    (M + "stock.position_model.options_holding", "OptionPosition.update_settle_price", '()'),
    (M + "stock.quest_api", "day_step_process", '(frequency, date_list, securities, fields, skip_paused, fq, bar_count, is_panel)'),
    (M + "stock.quest_api", "generate_pd_data", '(orgin_data, show_fields)'),
    (M + "stock.quest_api", "get_all_securities", '(ty=None, date=None)'),
    (M + "stock.quest_api", "get_candle_stick_future", "(securities, end_date='20180101', fre_step='1d', fields=None, skip_paused=False, fq='pre', bar_count=0, is_panel=False)"),
    (M + "stock.quest_api", "get_dividend_information", '(symbol, start_date, end_date, fields=None)'),
    (M + "stock.quest_api", "get_future_code", '(underlying_symbol, date=None)'),
    (M + "stock.quest_api", "get_futures_dominate", '(symbol, date=None, seq=0)'),
    (M + "stock.quest_api", "get_futures_info", '(symbol, date=None)'),
    (M + "stock.quest_api", "get_mon_interval", '(dtstr, n)'),
    (M + "stock.quest_api", "get_option_code", '(date=None)'),
    (M + "stock.quest_api", "get_price_future", '(symbol_list, start_date, end_date, fre_step, fields=None, skip_paused=False, fq=None, bar_count=0, is_panel=0)'),
    (M + "stock.quest_api", "get_price_stock", "(inst_id_list, start_date, end_date, fre_step='1d', fields=None, bar_count=0, fq='pre')"),
    (M + "stock.quest_api", "get_tick", '(securities, start_date, end_date, fields)'),
    (M + "stock.quest_api", "get_trade_minutes", '(symbol, start_date, end_date, count)'),
    (M + "stock.quest_api", "get_wek_interval", '(dtstr, n)'),
    (M + "stock.quest_api", "get_yea_interval", '(dtstr, n)'),
    (M + "stock.quest_api", "minute_step_process", '(securities, fre_step, fields, skip_paused, fq, end_date, step, bar_count, frequency, is_panel)'),
    (M + "stock.quest_api", "noop", '(*args, **kwargs)'),
    (M + "stock.quest_api", "operate_index", '(result_frame, end_dt, oneminute=False)'),
    (M + "stock.trade", "Trade", '()'),
    (M + "stock.trade", "Trade.__from_create__", "(order_id, price, amount, side, position_effect, order_book_id, "
     "commission=0.0, tax=0.0, trade_id=None, close_today_amount=0, frozen_price=0)"),
    (M + "stock.trade", "Trade.get_state", '()'),
    (M + "stock.trade", "Trade.output_json", '()'),
    (M + "stock.trade", "Trade.set_state", '(d)'),
    (M + "stock.trade", "Trade.trade_id_gen", '()'),
    (M + "stock.utils.custom_bar", "DateTime", '(*args, **kwargs)'),
    (M + "stock.utils.custom_bar", "DateTime.make_dt", '(dt, delta=None, bar_name=None)'),
    (M + "stock.utils.custom_bar", "DateTime.replace", '(year=None, month=None, day=None, hour=None, minute=None, second=None, microsecond=None, tzinfo=True)'),
    (M + "tradeapi.api.margin_trading", "MARKET", '()'),
    (M + "tradeapi.api.margin_trading", "TradeCredit", '(account_id)'),
    (M + "tradeapi.api.margin_trading", "TradeCredit.get_stocks", '()'),
    (M + "tradeapi.api.margin_trading", "TradeCredit.get_tradelogs", '()'),
    (M + "tradeapi.api.margin_trading", "TradeCredit.secondary_orders", '()'),
    (M + "tradeapi.ctp.sysinfo_probe", "get_system_info", '()'),
    (M + "tradeapi.sdk.common.encryption", "EncryptionBase64", '()'),
    (M + "tradeapi.sdk.common.encryption", "EncryptionBase64.decode", '(s, *args)'),
    (M + "tradeapi.sdk.common.encryption", "EncryptionBase64.encode", '(s, *args)'),
    (M + "tradeapi.sdk.common.encryption", "EncryptionDesBase64", '()'),
    (M + "tradeapi.sdk.common.encryption", "EncryptionDesBase64.decode", '(code, token)'),
    (M + "tradeapi.sdk.common.encryption", "EncryptionDesBase64.encode", '(code, token)'),
    (M + "tradeapi.sdk.common.encryption", "EncryptionNormal", '()'),
    (M + "tradeapi.sdk.common.encryption", "EncryptionNormal.decode", '(s, *args)'),
    (M + "tradeapi.sdk.common.encryption", "EncryptionNormal.encode", '(s, *args)'),
    (M + "tradeapi.sdk.common.encryption", "EncryptionRsaBase64", '()'),
    (M + "tradeapi.sdk.common.encryption", "EncryptionRsaBase64.decode", '(data, pri_key)'),
    (M + "tradeapi.sdk.common.encryption", "EncryptionRsaBase64.encode", '(data, pub_key)'),
    (M + "tradeapi.sdk.common.encryption", "encryption_factory", '(encryption_type)'),
    (M + "tradeapi.sdk.desk_channel", "PelloraSession", r"(ip, port, begin=b'\xaa', packet_queue=None)"),
    (M + "tradeapi.sdk.desk_channel", "PelloraSession.client_auth", '()'),
    (M + "tradeapi.sdk.desk_channel", "PelloraSession.close", '()'),
    (M + "tradeapi.sdk.desk_channel", "PelloraSession.connect", '()'),
    (M + "tradeapi.sdk.desk_channel", "PelloraSession.recv_packet", '(packet_type=None, queue=None)'),
    (M + "tradeapi.sdk.desk_channel", "PelloraSession.request_json", '(args)'),
    (M + "tradeapi.sdk.desk_channel", "PelloraSession.send_packet", '(packet_type, data)'),
    (M + "tradeapi.sdk.desk_channel", "PelloraSession.update_packet_queue", '(packet_queue)'),
    (M + "tradeapi.sdk.desk_client", "PelloraClient", "(ip='127.0.0.1', port=9999)"),
    (M + "tradeapi.sdk.desk_client", "PelloraClient.call_rpc_json", '(args)'),
    (M + "tradeapi.sdk.desk_client", "PelloraClient.close", '()'),
    (M + "tradeapi.sdk.desk_client", "PelloraClient.register_callback", '(fncpush)'),
    (M + "tradeapi.sdk.gateway_link", "GatewayClient", '(broker_id, account_id, password)'),
    (M + "tradeapi.sdk.gateway_link", "GatewayClient.call_rpc", "(method_name, args={}, stream=False, service_name='rpc.trader.futures')"),
    (M + "tradeapi.sdk.gateway_link", "GatewayClient.get_qs_info", '()'),
    (M + "tradeapi.sdk.gateway_link", "GatewayClient.get_qs_site", '(qsid)'),
    (M + "tradeapi.sdk.gateway_link", "GatewayClient.get_system_info", '()'),
    (M + "tradeapi.sdk.gateway_link", "GatewayClient.make_return", '(meta, result)'),
    (M + "tradeapi.sdk.gateway_link", "GatewayClient.select_site_auto", '(broker_id)'),
    (M + "tradeapi.sdk.protogen.rpc_codec", "decode", '(s)'),
    (M + "tradeapi.sdk.protogen.rpc_codec", "encode", '(s)'),
    (M + "tradeapi.sdk.stock_link", "GatewayClient", '(account_id)'),
    ("orvane.utils.exception", "APIException", '(error)'),
    ("orvane.utils.exception", "KVException", '(error)'),
    ("orvane.utils.exception", "OrderException", '(error)'),
    ("orvane.utils.exception", "TradeException", '(error)'),
]

READER = r"""
import enum, importlib, inspect, json, sys, types

from child_env import module_names

PLAIN = (str, int, float, bytes, bool, type(None))
# Outside objects that defaults name: (module, attribute).
OUTSIDE = [("trovex.utils.logger", "system_log")]


class Named(object):
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def named(value, module):
    if isinstance(value, PLAIN):
        return value
    if isinstance(value, type):
        return Named(value.__qualname__)
    if isinstance(value, enum.Enum):
        return Named("%s.%s" % (type(value).__name__, value.name))
    for key, held in vars(module).items():
        if held is value and not key.startswith("_"):
            return Named(key)
    for source, key in OUTSIDE:
        if getattr(sys.modules.get(source), key, None) is value:
            return Named(key)
    return value


def shown(obj, module):
    sig = inspect.signature(obj)
    params = [p if p.default is p.empty else p.replace(default=named(p.default, module))
              for p in sig.parameters.values()]
    return str(sig.replace(parameters=params))


def target(module, qualname):
    owner, _, member = qualname.rpartition(".")
    if not owner:
        return getattr(module, qualname)
    cls = getattr(module, owner)
    raw = inspect.getattr_static(cls, member)
    got = getattr(cls, member)
    if isinstance(raw, staticmethod) or getattr(got, "__self__", None) is cls:
        return got  # a static method, or a class method bound to its class
    return types.MethodType(got, object())


# The public functions and classes a module defines, and the public methods
# of those classes (memoised attributes are values, not methods).
def public(module_name):
    module = importlib.import_module(module_name)
    for name, obj in vars(module).items():
        if name.startswith("_") or not callable(obj) or getattr(obj, "__module__", None) != module_name:
            continue
        if isinstance(obj, type) and issubclass(obj, enum.Enum):
            continue
        yield module_name + ":" + name
        if not isinstance(obj, type):
            continue
        for key, raw in vars(obj).items():
            if key.startswith("_") or type(raw).__module__.startswith("orvane."):
                continue
            if isinstance(raw, (staticmethod, classmethod)) or inspect.isroutine(raw):
                yield module_name + ":" + name + "." + key


out = {}
for module_name, qualname in json.loads(sys.argv[1]):
    try:
        module = importlib.import_module(module_name)
        out[module_name + ":" + qualname] = shown(target(module, qualname), module)
    except Exception as e:
        out[module_name + ":" + qualname] = "%s: %s" % (type(e).__name__, e)
print(json.dumps({"shown": out, "public": sorted(key for m in module_names() for key in public(m))}))
"""


@pytest.fixture(scope="module")
def read(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    names = [(m, q) for m, q, _ in SIGNATURES]
    proc = subprocess.run([sys.executable, "-c", READER, json.dumps(names)], env=fresh_env(home),
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("module, qualname, expected", SIGNATURES,
                         ids=["%s:%s" % (m.rsplit(".", 1)[-1], q) for m, q, _ in SIGNATURES])
def test_signature(read, module, qualname, expected):
    assert read["shown"][module + ":" + qualname] == expected


def test_the_table_names_every_public_callable(read):
    # Besides: __call__ of the callable classes, the engine's factory
    # Trade.__from_create__, and APIClient._request.
    listed = {m + ":" + q for m, q, _ in SIGNATURES if not q.rpartition(".")[2].startswith("_")}
    assert sorted(set(read["public"]) - listed) == []
    assert sorted(listed - set(read["public"])) == []


def test_a_fast_init_refuses_what_is_not_its_instance(run_fresh):
    # These read the instance's own layout: anything else is refused, in the
    # words the method descriptor used, never read as one of them.
    out = run_fresh("""
        from orvane.mod.stock.position_model.futures_holding import FuturePosition
        from orvane.mod.stock.decider.commission import StockCommission
        from orvane.mod.stock.decider.tax import StockTax
        from orvane.mod.stock.data.live_quotes import RealData
        for cls, args in ((FuturePosition, ("RB2405",)), (StockCommission, (1,)), (StockTax, ()),
                          (RealData, (None, None))):
            for self in ((), (object(),), (1.5,)):
                try:
                    cls.__init__(*(self + args))
                except TypeError as e:
                    print(str(e))
    """)
    lines = out.stdout.splitlines()
    assert len(lines) == 12
    assert all(ln.startswith("descriptor '__init__' ") for ln in lines), lines
