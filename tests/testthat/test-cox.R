# Penalised Cox regression: the Breslow log partial likelihood, its Newton
# terms (through one-step fits) and the diagonal-Newton fits without and with
# covariates.

pll <- function(eta, time, delta) core("cox_pll", matrix(eta), matrix(time), matrix(delta))

cox_fit <- function(L, time, delta, lambda, X = NULL, theta_init = NULL, tol = 1e-8,
                    max_iter = 100L, verbose = FALSE) {
  n <- nrow(L)
  p <- if (is.null(X)) 0L else ncol(X)
  if (is.null(theta_init)) theta_init <- matrix(0, n + p, 1)
  if (is.null(X)) {
    core("mivo_cox_fit_noX", L, matrix(time), matrix(delta), lambda, theta_init, tol,
         max_iter, verbose)
  } else {
    core("mivo_cox_fit", X, L, matrix(time), matrix(delta), lambda, theta_init, tol,
         max_iter, verbose)
  }
}

cox_fixture <- function(n = 15, p = 0, seed = 1) {
  set.seed(seed)
  X <- if (p > 0) matrix(rnorm(n * p), n, p) else NULL
  list(L = connected_laplacian(n), X = X,
       time = round(rexp(n), 1),          # rounding leaves tied times
       delta = rbinom(n, 1, 0.7))
}

test_that("cox_pll is the Breslow log-likelihood of coxph", {
  skip_if_not_installed("survival")
  set.seed(7)
  n <- 40
  x <- matrix(rnorm(n * 2), n, 2)
  time <- round(rexp(n, exp(0.5 * x[, 1])), 1)
  status <- rbinom(n, 1, 0.8)
  expect_gt(anyDuplicated(time[status == 1]), 0)  # ties among the events
  fit <- survival::coxph(survival::Surv(time, status) ~ x, ties = "breslow")
  expect_equal(pll(drop(x %*% coef(fit)), time, status), fit$loglik[2], tolerance = 1e-10)
  expect_equal(pll(rep(0, n), time, status), fit$loglik[1], tolerance = 1e-10)
})

test_that("cox_pll on small cases", {
  cases <- list(
    list(name = "two events, distinct times", eta = c(0, 0), time = c(1, 2), delta = c(1, 1),
         value = -log(2)),
    list(name = "two events, tied times", eta = c(0, 0), time = c(1, 1), delta = c(1, 1),
         value = -2 * log(2)),
    list(name = "censored observation in the earlier risk set", eta = c(0.3, -0.2, 0.5),
         time = c(1, 2, 3), delta = c(1, 0, 1),
         value = 0.3 - log(exp(0.3) + exp(-0.2) + exp(0.5))),
    list(name = "censored observation after the last event", eta = c(0.3, -0.2),
         time = c(1, 0.5), delta = c(1, 0), value = 0),
    list(name = "indicator 1.5 is not an event", eta = c(0.4, 0), time = c(1, 2),
         delta = c(1.5, 1), value = 0),
    list(name = "no rows", eta = numeric(0), time = numeric(0), delta = numeric(0), value = 0)
  )
  for (case in cases) {
    got <- pll(case$eta, case$time, case$delta)
    expect_null(dim(got))
    expect_length(got, 1)
    expect_equal(got, case$value, tolerance = 1e-14, label = case$name)
  }
  # With no linear predictors the times and indicators are never read.
  expect_identical(core("cox_pll", matrix(0, 0, 1), matrix(c(1, 2)), matrix(c(1, 1))), 0)
})

test_that("the gradient and Hessian diagonal are the derivatives of cox_pll", {
  f <- cox_fixture(n = 12, seed = 3)
  set.seed(30)
  eta <- rnorm(12, sd = 0.5)
  terms <- cox_core_terms(eta, f$time, f$delta)
  h <- 1e-4
  for (i in seq_along(eta)) {
    up <- down <- eta
    up[i] <- eta[i] + h
    down[i] <- eta[i] - h
    f_up <- pll(up, f$time, f$delta)
    f_mid <- pll(eta, f$time, f$delta)
    f_down <- pll(down, f$time, f$delta)
    expect_equal(terms$grad[i], (f_up - f_down) / (2 * h), tolerance = 1e-6,
                 label = paste("grad", i))
    expect_equal(terms$hess[i], -(f_up - 2 * f_mid + f_down) / h^2, tolerance = 1e-5,
                 label = paste("hess", i))
  }
})

test_that("one step of the fits is the diagonal-Newton step", {
  # Two observations, both events at times 1 and 2, start at zero: grad is
  # about (0.5, -0.5), the Hessian diagonal about (0.25, 0.25), z about
  # (2, -2); with the path penalty (W + lambda L) x = W z gives
  # x = +-0.25 * 2 / (0.25 + 2 lambda).
  lambda <- 0.5
  x <- cox_fit(path_laplacian(2), c(1, 2), c(1, 1), lambda, max_iter = 1L)
  expect_equal(drop(x), c(1, -1) * 0.5 / (0.25 + 2 * lambda), tolerance = 1e-7)

  for (p in c(0, 2)) for (odd_indicator in c(FALSE, TRUE)) {
    f <- cox_fixture(n = 14, p = p, seed = 4)
    n <- 14
    if (odd_indicator) f$delta[c(2, 5)] <- c(1.5, 0.99)  # an event and a censoring
    lambda <- 0.3
    set.seed(40)
    theta0 <- matrix(rnorm(n + p, sd = 0.3))
    D <- augmented_design(n, f$X)
    terms <- cox_core_terms(drop(D %*% theta0), f$time, f$delta)
    H <- crossprod(D, terms$hess * D) + lambda * embedded_penalty(f$L, p)
    expected <- solve(H, crossprod(D, terms$hess * terms$z))
    got <- cox_fit(f$L, f$time, f$delta, lambda, f$X, theta_init = theta0, max_iter = 1L)
    expect_equal(got, expected, tolerance = 1e-10,
                 label = paste("p =", p, if (odd_indicator) "with indicators 1.5, 0.99"))
  }
})

test_that("converged fits are stationary for the penalised partial likelihood", {
  # The guards leave the gradient summing to about -1e-8 rather than 0, so
  # the unpenalised common level drifts slowly and the relative change
  # levels off near 1e-7: tol cannot usefully be much below that.
  for (p in c(0, 2)) {
    f <- cox_fixture(n = 20, p = p, seed = 5)
    n <- 20
    lambda <- 0.5
    theta <- cox_fit(f$L, f$time, f$delta, lambda, f$X, tol = 1e-6, max_iter = 5000L)
    D <- augmented_design(n, f$X)
    grad <- cox_core_terms(drop(D %*% theta), f$time, f$delta)$grad
    expect_equal(drop(crossprod(D, grad)), drop(lambda * embedded_penalty(f$L, p) %*% theta),
                 tolerance = 1e-5, label = paste("p =", p))
  }
})

test_that("a large penalty gives the coxph slopes", {
  skip_if_not_installed("survival")
  set.seed(6)
  n <- 40
  X <- matrix(rnorm(n * 2), n, 2)
  time <- round(rexp(n, exp(drop(X %*% c(0.8, -0.5)))), 2)
  delta <- rbinom(n, 1, 0.8)
  L <- connected_laplacian(n)
  theta <- cox_fit(L, time, delta, 1e6, X, tol = 1e-10, max_iter = 300L)
  ref <- survival::coxph(survival::Surv(time, delta) ~ X, ties = "breslow")
  expect_equal(drop(theta[n + 1:2]), unname(coef(ref)), tolerance = 1e-6)
  expect_lt(diff(range(theta[1:n])), 1e-3)  # the intercepts have merged
})

test_that("the fit with an empty covariate block is the fit without covariates", {
  f <- cox_fixture(n = 12, seed = 9)
  for (max_iter in c(3L, 500L)) {
    expect_equal(cox_fit(f$L, f$time, f$delta, 0.4, matrix(0, 12, 0), max_iter = max_iter),
                 cox_fit(f$L, f$time, f$delta, 0.4, max_iter = max_iter),
                 tolerance = 1e-10, label = paste("max_iter =", max_iter))
  }
})

test_that("the covariate fit reads only the first n times", {
  f <- cox_fixture(n = 10, p = 1, seed = 10)
  ref <- cox_fit(f$L, f$time, f$delta, 0.4, f$X, max_iter = 20L)
  # Extra times below all others would join every risk set if they were read.
  got <- core("mivo_cox_fit", f$X, f$L, matrix(c(f$time, -1, -2, 0)), matrix(f$delta), 0.4,
              matrix(0, 11), 1e-8, 20L, FALSE)
  expect_identical(got, ref)
})

test_that("the printed lines follow the steps: cap, convergence and silence", {
  for (p in c(0, 2)) {
    f <- cox_fixture(n = 12, p = p, seed = 12)
    n <- 12
    D <- augmented_design(n, f$X)
    run <- function(max_iter, tol = 1e-4, verbose = TRUE)
      capture_run(cox_fit(f$L, f$time, f$delta, 0.5, f$X, tol = tol, max_iter = max_iter,
                          verbose = verbose))
    iterate <- function(i) run(i, verbose = FALSE)$value
    printed <- function(k) vapply(seq_len(k), function(i)
      pll(drop(D %*% iterate(i)), f$time, f$delta), 0)
    label <- paste("p =", p)

    expect_identical(run(1L)$output, "Maximum iteraction reached before converge!")

    # tol = 0: no convergence, two progress lines and then the cap line.
    three <- run(3L, tol = 0)
    expect_identical(three$output,
                     c(sprintf("Begin iteration %d with partial loglikelihood %g", 1:2, printed(2)),
                       "Maximum iteraction reached before converge!"))
    expect_identical(three$value, iterate(3L))

    conv <- run(200L)
    k <- length(conv$output)
    expect_gt(k, 2)
    expect_lt(k, 200)
    expect_identical(conv$output,
                     sprintf("Begin iteration %d with partial loglikelihood %g", seq_len(k),
                             printed(k)))
    expect_identical(conv$value, iterate(k))
    ratios <- vapply(seq_len(k), function(i)
      relative_change(iterate(i), if (i == 1) matrix(0, n + p) else iterate(i - 1)), 0)
    expect_true(ratios[k] < 1e-4 && all(ratios[-k] >= 1e-4), label = label)

    quiet <- run(200L, verbose = FALSE)
    expect_identical(quiet$output, character(0))
    expect_identical(quiet$value, conv$value)
    expect_identical(run(1L, verbose = FALSE)$output, character(0))
  }
})

test_that("errors of the Cox fits", {
  f <- cox_fixture(n = 5, p = 2, seed = 13)
  time <- matrix(f$time)
  delta <- matrix(f$delta)
  noX <- function(L, theta_init = matrix(0, 5), max_iter = 10L)
    core("mivo_cox_fit_noX", L, time, delta, 0.5, theta_init, 1e-8, max_iter, TRUE)
  withX <- function(X, L, theta_init = matrix(0, 7), max_iter = 10L)
    core("mivo_cox_fit", X, L, time, delta, 0.5, theta_init, 1e-8, max_iter, TRUE)
  cases <- list(
    list(name = "noX, empty L", pattern = "Mat::submat", call = function() noX(matrix(0, 0, 0))),
    list(name = "noX, non-square L", pattern = "copy into submatrix",
         call = function() noX(f$L[, c(1:5, 1)])),
    # The first event's risk-set sum meets the longer predictor.
    list(name = "noX, theta_init n + 1 rows", pattern = "matrix multiplication",
         call = function() noX(f$L, matrix(0, 6))),
    list(name = "X, no rows", pattern = "Mat::submat",
         call = function() withX(matrix(0, 0, 2), matrix(0, 0, 0), matrix(0, 2))),
    list(name = "X, L not n x n", pattern = "copy into submatrix",
         call = function() withX(f$X, f$L[-1, ])),
    list(name = "X, theta_init n rows", pattern = "matrix multiplication",
         call = function() withX(f$X, f$L, matrix(0, 5)))
  )
  for (case in cases) {
    res <- capture_run(case$call())
    expect_s3_class(res$error, "error")
    expect_match(conditionMessage(res$error), case$pattern, fixed = TRUE, label = case$name)
  }

  for (max_iter in list(0L, -1L, NA_integer_)) {
    for (res in list(capture_run(noX(f$L, max_iter = max_iter)),
                     capture_run(withX(f$X, f$L, max_iter = max_iter)))) {
      label <- paste("max_iter =", max_iter)
      expect_s3_class(res$error, "std::invalid_argument")
      expect_match(conditionMessage(res$error), "max_iter", fixed = TRUE, label = label)
      expect_match(conditionMessage(res$error), "at least 1", fixed = TRUE, label = label)
      expect_identical(res$output, character(0))
    }
  }
})
