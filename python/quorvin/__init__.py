"""quorvin's policy engine.

The sandbox asks ``quorvin._bridge`` for everything that depends on the
user's TOML policy: the filesystem grants at start-up, a verdict for each
program the agent launches, and a place to record audit events.  The package
uses the standard library only, so it loads in any Python the sandbox embeds.
"""

__version__ = "0.1.0"
