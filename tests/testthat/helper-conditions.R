# Checks for the R errors that the compiled core raises.

# Evaluates `expr`, which must fail inside a registered routine, and checks the
# condition: class c(cls, "C++Error", "error", "condition"), the fields
# message / call / cppstack, and a message matching `pattern` (a regular
# expression, matched case-insensitively unless `fixed`).
#
# Errors of the linear-algebra library are announced on the console: the last
# two printed lines are "" and "error: <message>". Conversion errors print
# nothing at all; pass printed = FALSE for those. Returns the capture_run()
# record so that callers can inspect warning lines printed before the error.
expect_core_error <- function(expr, cls, pattern, printed = TRUE, fixed = FALSE) {
  run <- capture_run(expr)
  e <- run$error
  if (is.null(e)) {
    testthat::fail(sprintf("expected an error of class %s, but the call returned", cls))
    return(invisible(run))
  }
  testthat::expect_identical(class(e), c(cls, "C++Error", "error", "condition"))
  testthat::expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
  msg <- conditionMessage(e)
  if (fixed) {
    testthat::expect_identical(msg, pattern)
  } else {
    testthat::expect_match(msg, pattern, ignore.case = TRUE)
  }
  if (printed) {
    testthat::expect_identical(utils::tail(run$output, 2), c("", paste0("error: ", msg)))
  } else {
    testthat::expect_identical(run$output, character(0))
  }
  invisible(run)
}

# Evaluates `expr`, which must succeed, and returns its value; `output` is
# what the call must print (nothing by default).
expect_quiet_value <- function(expr, output = character(0)) {
  run <- capture_run(expr)
  testthat::expect_null(run$error)
  testthat::expect_identical(run$output, output)
  run$value
}
