"""Stand-in for the event-engine package dorvik: topics, event hooks and engines (see dorvik.capi)."""
