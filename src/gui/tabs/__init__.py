"""Tabs of the S-parameter GUI."""
