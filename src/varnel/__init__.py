"""varnel: exchange session time model, compact market-data records and a simulated exchange."""

__version__ = "0.1.0"
