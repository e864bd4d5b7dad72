"""Geometry front end of the orvex flow solver."""
