"""pytest fixtures shared by the test folders of every module."""
