"""halvern: participant software of the Orvek training network."""
