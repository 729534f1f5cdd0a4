# The tests of a ctest log, one whole name a line, each once: every test with a status line, or
# with -v only=skipped those ctest reported skipped ("***Skipped": the exit code the test
# declares as its skip, or GoogleTest's "[  SKIPPED ]" in a discovered case's output).
#   awk -f scripts/ctest_status.awk -f scripts/tests_in_log.awk [-v only=skipped] LOG…
{
  name = status_name($0)
  if (name == "" || (name in told)) next
  if (only == "skipped" && $0 !~ /\*\*\*Skipped/) next
  told[name] = 1
  print name
}
