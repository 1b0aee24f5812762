"""Stand-in for the sibling base package: configuration-context base classes, 128-bit integer
bounds and the named native entries the varnel modules bind."""
