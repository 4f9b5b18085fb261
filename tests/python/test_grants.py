"""Filesystem pattern expansion into Landlock grants, on real directory trees."""

import os

import pytest

from quorvin import _grants


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A small tree; the current directory is its root."""
    for name in ("b.txt", "a.txt", "c.log", ".hidden.txt", "sub/deep/x.txt", "sub/y.txt", ".dot/z.txt"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
    (tmp_path / "dangling").symlink_to(tmp_path / "missing")
    # A loop and a way sideways: `**` goes through neither.
    (tmp_path / "sub" / "deep" / "loop").symlink_to(tmp_path / "sub")
    (tmp_path / "sub" / "aside").symlink_to("/usr")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("PROJ", str(tmp_path))
    monkeypatch.delenv("QV_UNSET", raising=False)
    return str(tmp_path)


@pytest.mark.parametrize(("pattern", "expected"), [
    # Literal paths pass through, absolute and normalised, existing or not.
    ("/no/such/path", ["/no/such/path"]),
    ("/usr/./bin/../lib/", ["/usr/lib"]),
    (".", ["{root}"]),
    ("sub", ["{root}/sub"]),
    ("sub/../missing", ["{root}/missing"]),
    ("~", ["{root}/home"]),
    ("~/.config", ["{root}/home/.config"]),
    ("$PROJ/sub", ["{root}/sub"]),
    ("${PROJ}/sub", ["{root}/sub"]),
    ("$PROJ", ["{root}"]),
    ("/tmp/cost$", ["/tmp/cost$"]),
    ("/tmp/$1", ["/tmp/$1"]),
    # Globs expand to what exists, sorted; dotfiles need an explicit dot.
    ("*.txt", ["{root}/a.txt", "{root}/b.txt"]),
    ("?.log", ["{root}/c.log"]),
    ("[ab].txt", ["{root}/a.txt", "{root}/b.txt"]),
    (".*.txt", ["{root}/.hidden.txt"]),
    ("$PROJ/*.log", ["{root}/c.log"]),
    ("*.none", []),
    ("/no/such/*", []),
    ("dang*", []),
    # A tree is one grant of its directory, dot files and all.
    ("sub/**", ["{root}/sub"]),
    ("*/**", ["{root}/sub"]),
    ("**/x.txt", ["{root}/sub/deep/x.txt"]),
    ("**/*.txt", ["{root}/a.txt", "{root}/b.txt", "{root}/sub/deep/x.txt", "{root}/sub/y.txt"]),
])
def test_expand(tree, pattern, expected):
    assert _grants.expand(pattern) == [e.format(root=tree) for e in expected]


def test_a_pattern_past_the_bound_names_itself_and_suggests_a_directory(tmp_path, monkeypatch):
    monkeypatch.setattr(_grants, "MAX_MATCHES", 5)
    for i in range(6):
        (tmp_path / f"f{i}").write_text("")
    with pytest.raises(_grants.PatternError, match=r"'.*/f\*' matches more than 5 paths; grant a directory instead"):
        _grants.expand(str(tmp_path / "f*"))


def test_wildcards_in_the_working_directory_name_are_literal(tmp_path, monkeypatch):
    odd = tmp_path / "p[1]*"
    odd.mkdir()
    (odd / "f.txt").write_text("")
    (tmp_path / "p1").mkdir()
    (tmp_path / "p1" / "f.txt").write_text("")
    monkeypatch.chdir(odd)
    assert _grants.expand(".") == [str(odd)]
    assert _grants.expand("*.txt") == [str(odd / "f.txt")]


def test_wildcards_in_a_variable_value_are_literal(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "f").write_text("")
    monkeypatch.setenv("QV_DIR", str(tmp_path / "*"))
    assert _grants.expand("$QV_DIR") == [str(tmp_path / "*")]
    assert _grants.expand("$QV_DIR/f") == [str(tmp_path / "*" / "f")]
    assert _grants.expand("$QV_DIR/?") == []


@pytest.mark.parametrize(("pattern", "fragment"), [
    ("$QV_UNSET/x", "environment variable 'QV_UNSET' is not set"),
    ("/a/${QV_UNSET}", "environment variable 'QV_UNSET' is not set"),
    ("~qv-no-such-user/x", "cannot expand '~qv-no-such-user'"),
])
def test_expand_errors(tree, pattern, fragment):
    with pytest.raises(_grants.PatternError, match=fragment):
        _grants.expand(pattern)


def test_build_orders_policy_before_command_line_and_drops_exact_repeats(tree):
    grants = _grants.build(
        {"read": ("/usr", "*.txt"), "write": ("/var/log",), "allow": (".", "/usr"), "allow_noexec": ("/srv",)},
        {"read": ["/usr", "a.txt"], "write": ["/srv"], "allow": ["/opt", "."]},
        lambda key: key,
    )
    assert grants == [
        ("/usr", "read"), (f"{tree}/a.txt", "read"), (f"{tree}/b.txt", "read"),
        ("/var/log", "write"),
        (tree, "rw"), ("/usr", "rw"),
        ("/srv", "rw-noexec"),
        ("/srv", "write"),
        ("/opt", "rw"),
    ]


@pytest.mark.parametrize(("policy", "cli", "message"), [
    ({"read": ("$QV_UNSET",)}, {}, "POLICY[read]: environment variable 'QV_UNSET' is not set"),
    ({"allow": ("/ok", "~qv-no-such-user")}, {}, "POLICY[allow]: cannot expand"),
    ({}, {"write": ["/ok", "$QV_UNSET/x"]}, "--write: environment variable 'QV_UNSET'"),
    ({}, {"allow": ["${QV_UNSET}"]}, "--allow: environment variable 'QV_UNSET'"),
])
def test_build_errors_say_where_the_pattern_came_from(tree, policy, cli, message):
    policy = {"read": (), "write": (), "allow": (), **policy}
    cli = {"read": [], "write": [], "allow": [], **cli}
    with pytest.raises(ValueError) as err:
        _grants.build(policy, cli, lambda key: f"POLICY[{key}]")
    assert str(err.value).startswith(message)


def test_relative_patterns_follow_the_current_directory(tree, monkeypatch):
    monkeypatch.chdir(os.path.join(tree, "sub"))
    assert _grants.expand("*.txt") == [f"{tree}/sub/y.txt"]
    assert _grants.expand("..") == [tree]
