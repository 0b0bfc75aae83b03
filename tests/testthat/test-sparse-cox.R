# The sparse engine's Cox fits: the partial likelihood, its derivatives and
# its Hessian products against coxph() and finite differences, for Breslow
# and Efron ties, strata, (start, stop] data and case weights; fits against
# coxph(); convergence on a network; monotone likelihood; the cases that
# used to fail (a well-posed system refused, an early event of a node that
# only a small ridge holds).

# Survival data of every kind on n observations.
cox_fixture <- function(n = 120, seed = 3) {
  set.seed(seed)
  X <- matrix(stats::rnorm(2 * n), n, 2)
  stop <- sample(1:25, n, TRUE) + 0
  start <- pmax(stop - sample(1:12, n, TRUE), 0) - 0.5
  list(X = X, eta = drop(X %*% c(0.6, -0.4)), start = start, stop = stop,
       status = stats::rbinom(n, 1, 0.7), v = stats::runif(n, 0.2, 2),
       stratum = sample(1:3, n, TRUE))
}

# The engine's y and the matching coxph() formula for each kind of data.
cox_kinds <- function(d) {
  list(
    right = list(y = cbind(d$stop, d$status), form = survival::Surv(stop, status) ~ X),
    strata = list(y = cbind(-Inf, d$stop, d$status, d$stratum),
                  form = survival::Surv(stop, status) ~ X + strata(stratum)),
    counting = list(y = cbind(d$start, d$stop, d$status),
                    form = survival::Surv(start, stop, status) ~ X),
    counting_strata = list(y = cbind(d$start, d$stop, d$status, d$stratum),
                           form = survival::Surv(start, stop, status) ~ X + strata(stratum))
  )
}

coxph_fit <- function(form, d, ties, weighted, offset = FALSE) {
  env <- list2env(list(X = d$X, stop = d$stop, start = d$start, status = d$status,
                       stratum = d$stratum, eta = d$eta, strata = survival::strata))
  environment(form) <- env
  if (offset) form <- stats::update(form, . ~ . - X + offset(eta))
  w <- if (weighted) d$v else rep(1, length(d$stop))
  survival::coxph(form, weights = w, ties = ties,
                  control = survival::coxph.control(eps = 1e-12, toler.chol = 1e-13, iter.max = 100))
}

test_that("the partial likelihood, its gradient and its Hessian products match coxph() and finite differences", {
  d <- cox_fixture(n = 50)
  n <- length(d$stop)
  set.seed(9)
  x <- stats::rnorm(n)
  kinds <- cox_kinds(d)
  for (ties in c("breslow", "efron")) for (nm in names(kinds)) for (weighted in c(FALSE, TRUE)) {
    info <- paste(ties, nm, weighted)
    y <- kinds[[nm]]$y
    v <- if (weighted) d$v else rep(1, n)
    terms <- function(eta, x = NULL) lomvara:::sparse_cox_terms(eta, y, v, ties, x)
    at <- terms(d$eta, x)
    ref <- coxph_fit(kinds[[nm]]$form, d, ties, weighted, offset = TRUE)
    expect_equal(at$loglik, ref$loglik[1], tolerance = 1e-12, info = info)
    h <- 1e-5
    num_grad <- vapply(seq_len(n), function(i) {
      e <- replace(numeric(n), i, h)
      (terms(d$eta + e)$loglik - terms(d$eta - e)$loglik) / (2 * h)
    }, 0)
    expect_equal(at$grad, num_grad, tolerance = 1e-7, info = info)
    # the negative Hessian: along x, and its diagonal
    num_hx <- -(terms(d$eta + h * x)$grad - terms(d$eta - h * x)$grad) / (2 * h)
    expect_equal(at$hx, num_hx, tolerance = 1e-7, info = info)
    num_diag <- vapply(seq_len(n), function(i) {
      e <- replace(numeric(n), i, h)
      -(terms(d$eta + e)$grad[i] - terms(d$eta - e)$grad[i]) / (2 * h)
    }, 0)
    expect_equal(at$hess, num_diag, tolerance = 1e-7, info = info)
    expect_true(all(at$hess >= 0), info = info)
  }
})

test_that("Cox fits equal coxph() on one node and at a huge lambda, for every kind of data", {
  d <- cox_fixture()
  n <- length(d$stop)
  kinds <- cox_kinds(d)
  set.seed(12)
  L8 <- as_dgc(connected_laplacian(8, 0.3))
  node8 <- sample(1:8, n, TRUE)
  cases <- expand.grid(ties = c("breslow", "efron"), kind = names(kinds), weighted = c(FALSE, TRUE),
                       network = c("one node", "huge lambda"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    info <- paste(cs, collapse = " ")
    v <- if (cs$weighted) d$v else rep(1, n)
    # the partial likelihood does not see the common level of the
    # intercepts: a unit ridge on one node fixes it
    f <- if (cs$network == "one node") {
      engine_path("cox", d$X, as_dgc(matrix(0, 1, 1)), kinds[[cs$kind]]$y, 1, weights = v,
                  node = rep(1L, n), ridge = 1, control = list(ties = cs$ties, tol = 1e-12))
    } else {
      engine_path("cox", d$X, L8, kinds[[cs$kind]]$y, 1e7, weights = v, node = node8,
                  ridge = c(1, rep(0, 7)), control = list(ties = cs$ties, tol = 1e-10))
    }
    ref <- coxph_fit(kinds[[cs$kind]]$form, d, cs$ties, cs$weighted)
    expect_identical(f$status, 0L, info = info)
    expect_lt(f$iterations, 15, label = info)
    expect_equal(f$beta[, 1], unname(stats::coef(ref)), tolerance = 1e-6, info = info)
    expect_equal(f$loglik, ref$loglik[2], tolerance = 1e-8, info = info)
    expect_lt(max(abs(f$alpha)), 1e-5, label = info)
  }
})

test_that("a penalised Cox fit solves its score equations, for every kind of data and both ties", {
  fx <- mapped_fixture(m = 10, nobs = 60, empty = 6)
  d <- cox_fixture(n = 60, seed = 8)
  Z <- outer(fx$node, seq_len(fx$m), "==") * 1
  kinds <- cox_kinds(d)
  lam <- 0.6
  ridge <- c(0.5, rep(0, fx$m - 1))
  for (ties in c("breslow", "efron")) for (nm in names(kinds)) for (solver in c("cholesky", "cg")) {
    info <- paste(ties, nm, solver)
    y <- kinds[[nm]]$y
    f <- engine_path("cox", fx$X, as_dgc(fx$L), y, lam, weights = d$v, offset = fx$offset,
                     node = fx$node, ridge = ridge,
                     control = list(tol = 1e-12, solver = solver, ties = ties))
    expect_identical(f$status, 0L, info = info)
    expect_lt(f$iterations, 20, label = info)
    eta <- drop(Z %*% f$alpha + fx$X %*% f$beta) + fx$offset
    g <- lomvara:::sparse_cox_terms(eta, y, d$v, ties)
    expect_lt(max(abs(crossprod(Z, g$grad) - lam * fx$L %*% f$alpha - ridge * f$alpha)), 1e-8,
              label = info)
    expect_lt(max(abs(crossprod(fx$X, g$grad))), 1e-8, label = info)
    expect_equal(f$loglik, g$loglik, tolerance = 1e-12, info = info)
  }
})

test_that("Cox fits along a path on a 2,500-node grid converge in tens of Newton steps", {
  side <- 50
  P <- Matrix::bandSparse(side, k = 0:1, diagonals = list(c(1, rep(2, side - 2), 1), rep(-1, side - 1)),
                          symmetric = TRUE)
  I <- Matrix::Diagonal(side)
  L <- methods::as(Matrix::kronecker(I, P) + Matrix::kronecker(P, I), "generalMatrix")
  n <- side^2
  set.seed(4)
  X <- matrix(stats::rnorm(2 * n), n, 2)
  a <- sin(seq_len(n) / 300)
  time <- stats::rexp(n, exp(a + X %*% c(0.5, -0.5)))
  status <- stats::rbinom(n, 1, 0.7)
  fits <- lapply(c("cholesky", "cg"), function(solver) {
    engine_path("cox", X, L, cbind(time, status), 10^seq(2, -2), ridge = c(1, numeric(n - 1)),
                control = list(tol = 1e-12, max_iter = 100, solver = solver))
  })
  for (f in fits) {
    expect_identical(f$status, rep(0L, 5), info = f$solver)
    expect_true(all(f$iterations <= 30), info = paste(f$solver, toString(f$iterations)))
    # the penalised score equations at lambda = 1
    eta <- f$alpha[, 3] + drop(X %*% f$beta[, 3])
    g <- lomvara:::sparse_cox_terms(eta, cbind(time, status))$grad
    score <- c(g - as.numeric(L %*% f$alpha[, 3]) - c(f$alpha[1, 3], numeric(n - 1)),
               crossprod(X, g))
    expect_lt(max(abs(score)), 1e-7, label = f$solver)
  }
  expect_equal(fits[[2]]$alpha, fits[[1]]$alpha, tolerance = 1e-6)
})

test_that("a monotone likelihood stops with status 3, as coxph() fails to converge", {
  # the only event has the largest covariate and the earliest time
  n <- 20
  x <- seq(-1, 1, length.out = n)
  time <- rank(-x)
  status <- replace(numeric(n), which.max(x), 1)
  expect_warning(survival::coxph(survival::Surv(time, status) ~ x, ties = "breslow"),
                 "converge|infinite")
  f <- engine_path("cox", cbind(x), as_dgc(matrix(0, 1, 1)), cbind(time, status), 1,
                   node = rep(1L, n), ridge = 1, control = list(tol = 1e-12, max_iter = 500))
  expect_identical(f$status, 3L)
  expect_lt(f$iterations, 100)
  expect_gt(f$beta[1, 1], 5)
  expect_true(is.finite(f$loglik) && f$loglik > -1e-3)
  # a penalised intercept cannot run off, so the same data on two linked
  # nodes without a covariate converge
  g <- engine_path("cox", NULL, as_dgc(path_laplacian(2)), cbind(time, status), 1,
                   node = rep(1:2, length.out = n), ridge = c(1, 0), control = list(tol = 1e-12))
  expect_identical(g$status, 0L)
  # an isolated node whose only observation is censored: its intercept runs
  # off to -Inf unless a ridge holds it
  n <- 31
  L <- as.matrix(Matrix::bdiag(path_laplacian(n - 1), matrix(0, 1, 1)))
  set.seed(6)
  x <- stats::rnorm(n)
  time <- stats::rexp(n, exp(0.5 * x))
  status <- replace(stats::rbinom(n, 1, 0.8), n, 0)
  time[n] <- stats::median(time)
  run <- function(ridge) engine_path("cox", cbind(x), as_dgc(L), cbind(time, status), c(1, 0.1),
                                     ridge = ridge, control = list(tol = 1e-10))
  free <- run(c(1, numeric(n - 1)))
  expect_identical(free$status, c(3L, 3L))
  expect_true(all(free$alpha[n, ] < -10))
  held <- run(c(1, numeric(n - 2), 1e-3))
  expect_identical(held$status, c(0L, 0L))
  expect_true(all(held$alpha[n, ] > -10))
})

test_that("a positive definite system whose diagonal spans 15 orders of magnitude is solved", {
  # comparing the factor's pivots with each other called this singular
  L <- as.matrix(Matrix::bdiag(path_laplacian(3), matrix(0, 1, 1)))
  w <- c(1e8, 1e8, 1e8, 0)
  ridge <- c(0, 0, 0, 1e-7)
  y <- c(1, 2, 3, 4)
  for (solver in c("cholesky", "cg")) {
    f <- engine_path("gaussian", NULL, as_dgc(L), y[1:3], 1, weights = w[1:3], node = 1:3,
                     ridge = ridge, control = list(solver = solver))
    expect_identical(f$status, 0L, info = solver)
    expect_equal(f$alpha[, 1], drop(solve(diag(c(w[1:3], 0) + ridge) + L, c(w[1:3] * y[1:3], 0))),
                 tolerance = 1e-10, info = solver)
  }
})

test_that("an early event on a node that only a small ridge holds does not derail the Cox fit", {
  # node 301 is isolated: its intercept is held by a ridge of 1e-3 alone, its
  # observation is the earliest event in a risk set of 301; the Newton step
  # from 0 asks it to move by about 1 / 1e-3
  n <- 301
  L <- as.matrix(Matrix::bdiag(path_laplacian(n - 1), matrix(0, 1, 1)))
  set.seed(6)
  x <- stats::rnorm(n)
  time <- stats::rexp(n, exp(0.5 * x))
  status <- stats::rbinom(n, 1, 0.8)
  time[n] <- min(time) / 2
  status[n] <- 1
  ridge <- c(1, numeric(n - 2), 1e-3)
  f <- engine_path("cox", cbind(x), as_dgc(L), cbind(time, status), c(1, 0.01), ridge = ridge,
                   control = list(tol = 1e-10))
  expect_identical(f$status, c(0L, 0L))
  expect_true(all(is.finite(f$alpha)))
  g <- lomvara:::sparse_cox_terms(f$alpha[, 2] + x * f$beta[1, 2], cbind(time, status))
  score <- g$grad - 0.01 * L %*% f$alpha[, 2] - ridge * f$alpha[, 2]
  expect_lt(max(abs(score)), 1e-8)
  # the isolated node's intercept: where its event's term balances the ridge
  expect_gt(f$alpha[n, 2], 5)
})

test_that("a Cox fit does not depend on the order of the observations", {
  fx <- mapped_fixture(m = 10, nobs = 60, empty = 6)
  d <- cox_fixture(n = 60, seed = 8)
  y <- cox_kinds(d)$counting_strata$y
  fit <- function(o, ties) {
    engine_path("cox", fx$X[o, , drop = FALSE], as_dgc(fx$L), y[o, , drop = FALSE], c(2, 0.3),
                weights = d$v[o], offset = fx$offset[o], node = fx$node[o],
                ridge = c(0.5, numeric(fx$m - 1)), control = list(tol = 1e-12, ties = ties))
  }
  set.seed(13)
  o <- sample(60)
  for (ties in c("breslow", "efron")) {
    a <- fit(seq_len(60), ties)
    b <- fit(o, ties)
    expect_equal(b$alpha, a$alpha, tolerance = 1e-10, info = ties)
    expect_equal(b$beta, a$beta, tolerance = 1e-10, info = ties)
    expect_equal(b$loglik, a$loglik, tolerance = 1e-12, info = ties)
  }
})
