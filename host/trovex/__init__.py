"""Stand-in for the strategy engine `trovex`: only what the native modules
call, with the behaviour they rely on."""
