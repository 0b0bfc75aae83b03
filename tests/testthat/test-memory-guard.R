guard <- function(...) lomvara:::guard_dense_memory(...)

test_that("the estimate covers the dense system, its factors and the family's extra squares", {
  grid <- expand.grid(n = c(1, 50, 2000), p = c(0, 3), family = c("gaussian", "binomial", "cox"),
                      stringsAsFactors = FALSE)
  old <- options(lomvara.max_dense_bytes = Inf)
  on.exit(options(old), add = TRUE)
  for (i in seq_len(nrow(grid))) {
    g <- grid[i, ]
    m <- g$n + g$p
    need <- guard(g$n, g$p, g$family)
    # at least the dense copy of the (n + p)-square system and its LU factors
    # and the dense penalty from R; the Newton fits also hold the identity or
    # the design, Cox the n x n risk-set matrix
    extra <- switch(g$family, gaussian = 0, binomial = g$n^2, cox = g$n^2)
    expect_gte(need, 8 * (2 * m^2 + g$n^2 + extra))
  }
  # more data never needs less memory
  expect_lt(guard(100, 0, "cox"), guard(101, 0, "cox"))
  expect_lt(guard(100, 1, "binomial"), guard(100, 2, "binomial"))
})

test_that("a fit over the limit stops with an error that names the size and the option", {
  old <- options(lomvara.max_dense_bytes = 1e6)
  on.exit(options(old), add = TRUE)
  expect_invisible(guard(10, 2, "cox"))
  err <- expect_error(guard(1000, 2, "binomial"), class = "lomvara_memory_error")
  expect_match(conditionMessage(err), "needs about [0-9.]+ MB", perl = TRUE)
  expect_match(conditionMessage(err), "lomvara.max_dense_bytes", fixed = TRUE)
  expect_match(conditionMessage(err), "n = 1,000 observations and p = 2", fixed = TRUE)
  expect_gt(err$bytes_needed, err$bytes_limit)
  expect_equal(err$bytes_limit, 1e6)
})

test_that("the default limit is half the physical memory, and n + p past 65535 is refused", {
  old <- options(lomvara.max_dense_bytes = NULL)
  on.exit(options(old), add = TRUE)
  total <- lomvara:::physical_memory_bytes()
  limit <- lomvara:::dense_memory_limit()
  if (is.na(total)) expect_equal(limit, 8 * 1024^3) else expect_equal(limit, total / 2)
  options(lomvara.max_dense_bytes = Inf)
  expect_error(guard(65535, 1, "gaussian"), "limited to 65535 x 65535",
               class = "lomvara_memory_error")
})

test_that("bad arguments and a bad option are refused by name", {
  expect_error(guard(-1, 0, "cox"), "`n`")
  expect_error(guard(10, NA, "cox"), "`p`")
  expect_error(guard(10, 0, "poisson"), "dense engine has no poisson fit")
  expect_error(guard(10, 0, "nope"), "`family`")
  old <- options(lomvara.max_dense_bytes = "8GB")
  on.exit(options(old), add = TRUE)
  expect_error(guard(10, 0, "cox"), "lomvara.max_dense_bytes")
})

test_that("fits through the interface are refused before the core is reached", {
  old <- options(lomvara.max_dense_bytes = 1e4)
  on.exit(options(old), add = TRUE)
  d <- lomvara::karate_sim
  calls <- list(
    gaussian = quote(lomvara::lomvara(y ~ x1, data = d, network = lomvara::karate, node = "node",
                                      lambda = 1, engine = "dense")),
    binomial = quote(lomvara::lomvara(case ~ x1, data = d, network = lomvara::karate,
                                      node = "node", family = "binomial", lambda = 1,
                                      engine = "dense")),
    cox = quote(lomvara::cv_lomvara(Surv(time, status) ~ 1, data = d, network = lomvara::karate,
                                    node = "node", family = "cox", lambda = 1, nfolds = 3,
                                    engine = "dense"))
  )
  for (family in names(calls)) {
    run <- capture_run(eval(calls[[family]]))
    expect_s3_class(run$error, "lomvara_memory_error")
    expect_match(conditionMessage(run$error), paste0("dense ", family, " fit with n = 34"),
                 fixed = TRUE, info = family)
    expect_identical(run$output, character(0), info = family)  # nothing printed by the core
  }
  # the automatic choice does not pick an engine that would be refused
  auto <- lomvara::lomvara(y ~ x1, data = d, network = lomvara::karate, node = "node", lambda = 1)
  expect_identical(auto$engine, "sparse")
  options(lomvara.max_dense_bytes = NULL)
  expect_s3_class(eval(calls$gaussian), "lomvara")
})
