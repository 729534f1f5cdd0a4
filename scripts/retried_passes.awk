# The tests that failed at first and passed on their retry, from the output of
# `ctest --repeat until-pass:N` kept one file per tree (TREE.log): ctest prints
# "3/7 Test #3: NAME ....***Failed" and then, for the retry, "    Test #3: NAME ....   Passed".
# Prints "NAME<TAB>TREE" once for each such test, NAME whole (a parameterised case's with its
# "# GetParam() = …" and its ".tls"); a skipped or disabled test is no failure.
#   awk -f scripts/ctest_status.awk -f scripts/retried_passes.awk build/normal-integration.log …
{
  name = status_name($0)
  if (name == "") next
  key = FILENAME SUBSEP status_number($0)
  if ($0 ~ /\*\*\*Skipped/ || $0 ~ /\*\*\*Not Run \(Disabled\)/) next
  if ($0 ~ /\*\*\*/) { bad[key] = 1; next }
  if ($0 ~ / Passed +[0-9.]+ sec/ && (key in bad) && !(key in told)) {
    told[key] = 1
    tree = FILENAME; sub(/.*\//, "", tree); sub(/\.log$/, "", tree)
    print name "\t" tree
  }
}
