from sample_data import sample_bundle, sample_info_path  # noqa: F401
