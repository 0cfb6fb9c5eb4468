"""Test support: stand-ins for the services halvern talks to, and pytest fixtures."""
