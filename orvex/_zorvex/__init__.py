"""Native extension modules of orvex."""
