import importlib
import textwrap

import pytest

import quorvin._bridge


@pytest.fixture
def bridge():
    """The bridge module with fresh state, as a new sandbox process sees it."""
    module = importlib.reload(quorvin._bridge)
    yield module
    if module._audit_log is not None:
        module._audit_log.close()


@pytest.fixture
def write_policy(tmp_path):
    """Write TOML text (dedented) to a policy file and return its path."""
    counter = iter(range(1000))

    def write(text: str, name: str | None = None) -> str:
        path = tmp_path / (name or f"policy{next(counter)}.toml")
        path.write_text(textwrap.dedent(text))
        return str(path)

    return write

