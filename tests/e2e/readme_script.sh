# Sourced by the Slurm tests: the README's scripts, exactly as it shows
# them.
#
# readme_script README HEADING [N] prints the Nth (1: the first) ```bash
# block from the line that starts with HEADING on.
readme_script() {
  awk -v heading="$2" -v wanted="${3:-1}" '
    index($0, heading) == 1 { section = 1 }
    section && /^```bash$/ { if (++blocks == wanted) { inside = 1; next } }
    inside && /^```$/ { exit }
    inside { print }' "$1"
}
