# Sourced by the benchmark scripts: what several of them need.

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The median of the arguments.
m() { printf '%s\n' "$@" | median; }

# make_tree DIR N: N small files in directories of 100 under DIR, a tenth of them executable,
# and DIR.tar holding them.
make_tree() {
  local dir=$1 n=$2 i d
  mkdir -p "$dir"
  for ((i = 0; i < n; i++)); do
    d="$dir/d$((i / 100))"
    [[ -d $d ]] || mkdir "$d"
    echo "$i" >"$d/f$i"
    ((i % 10)) || chmod 755 "$d/f$i"
  done
  tar -C "$dir" -cf "$dir.tar" .
}
