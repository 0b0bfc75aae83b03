# Runs the test suite against the installed package and ends with one line
# "N passed, N failed, N skipped"; exits non-zero when any test failed.
library(testthat)
res <- testthat::test_dir("tests/testthat", package = "lomvara", load_package = "installed",
                          reporter = "summary", stop_on_failure = FALSE)
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0 || nrow(df) == 0) 1L else 0L)
