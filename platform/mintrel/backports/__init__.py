"""Backported helpers of the base package."""
