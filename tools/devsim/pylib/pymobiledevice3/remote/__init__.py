"""Mirrors the toolkit package of the same name (see pymobiledevice3/__init__.py)."""
