"""varnel.base.c_quotecore: market-data records and their Python classes."""
