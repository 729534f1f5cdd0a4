# The parts of a ctest status line, for the scripts that read a ctest log (loaded before them:
# awk -f scripts/ctest_status.awk -f scripts/retried_passes.awk LOG…). ctest prints a test's
# outcome as "3/7 Test  #3: NAME ....***Failed  0.01 sec", a retry's without the "3/7", and a
# parameterised case's NAME with spaces in it ("Suite.Case/Raw  # GetParam() = true.tls"):
# the name is everything up to the last " .." of the line, the dots ctest pads it with.

# status_name(line): the whole test name of a status line; "" for any other line.
function status_name(line,   s, i, j) {
  if (!match(line, /^ *([0-9]+\/[0-9]+ +)?Test +#[0-9]+: /)) return ""
  s = substr(line, RSTART + RLENGTH)
  i = 0
  while ((j = index(substr(s, i + 1), " ..")) > 0) i += j
  return i ? substr(s, 1, i - 1) : ""
}

# status_number(line): the test's number in a status line.
function status_number(line,   s) {
  s = line
  sub(/^ *([0-9]+\/[0-9]+ +)?Test +#/, "", s)
  sub(/:.*/, "", s)
  return s
}
