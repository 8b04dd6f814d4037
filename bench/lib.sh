# Shared by the benchmark scripts (sourced, not run).

# time_figures FILE: wall seconds, CPU seconds (user + system) and peak RSS
# in MB from the report of `/usr/bin/time -v -o FILE`.
time_figures() {
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = 0
                               for (i = 1; i <= n; i++) wall = wall * 60 + p[i] }
    /User time/   { cpu += $2 }
    /System time/ { cpu += $2 }
    /Maximum resident set size/ { rss = $2 / 1024 }
    END { printf "%.1f %.1f %.0f\n", wall, cpu, rss }' "$1"
}
