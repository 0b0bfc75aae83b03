# The sparse engine: observations mapped to nodes against dense computations
# and glm(), agreement with the dense entry points, the O(n log n) Cox terms
# against the O(n^2) formulas, failures that end one lambda and not the path,
# refusals of malformed arguments, the solver choice and the R interface
# with engine = "sparse".

test_that("gaussian fits with several observations per node solve the dense normal equations", {
  fx <- mapped_fixture()
  n <- length(fx$node)
  m <- fx$m
  Z <- outer(fx$node, seq_len(m), "==") * 1
  cases <- expand.grid(p = c(0, 2), weights = c("unit", "random", "one zero"),
                       offset = c(FALSE, TRUE), ridge = c("none", "vector"),
                       solver = c("cholesky", "cg"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    info <- paste(cs, collapse = " ")
    X <- fx$X[, seq_len(cs$p), drop = FALSE]
    w <- switch(cs$weights, unit = rep(1, n), random = fx$w, "one zero" = replace(fx$w, 1, 0))
    off <- if (cs$offset) fx$offset else numeric(n)
    ridge <- if (cs$ridge == "vector") seq(0, 0.5, length.out = m) else numeric(m)
    lam <- c(3, 0.4)
    f <- engine_path("gaussian", X, as_dgc(fx$L), fx$y, lam, weights = w, offset = off,
                     node = fx$node, ridge = ridge, control = list(solver = cs$solver, df = TRUE))
    D <- cbind(Z, X)
    for (j in seq_along(lam)) {
      pen <- matrix(0, m + cs$p, m + cs$p)
      pen[seq_len(m), seq_len(m)] <- lam[j] * fx$L + diag(ridge)
      M <- crossprod(D, w * D) + pen
      theta <- solve(M, crossprod(D, w * (fx$y - off)))
      tol <- if (cs$solver == "cholesky") 1e-10 else 1e-7
      expect_equal(c(f$alpha[, j], f$beta[, j]), drop(theta), tolerance = tol, info = info)
      # the trace of the hat matrix D M^-1 D' W
      expect_equal(f$df[j], sum(diag(solve(M, crossprod(D, w * D)))), tolerance = 1e-7, info = info)
      eta <- drop(D %*% theta) + off
      expect_equal(f$loglik[j], -0.5 * sum(w * (fx$y - eta)^2), tolerance = 1e-8, info = info)
    }
    expect_identical(f$status, c(0L, 0L), info = info)
    expect_identical(f$message, c("", ""), info = info)
    expect_identical(f$solver, cs$solver, info = info)
    expect_identical(dim(f$alpha), c(as.integer(m), 2L), info = info)
  }
})

test_that("gaussian fits with one observation per node equal the dense joint solve", {
  pr <- sparse_fixture()
  n <- nrow(pr$L)
  for (p in c(0, 2)) for (solver in c("cholesky", "cg")) {
    X <- pr$X[, seq_len(p), drop = FALSE]
    w <- replace(pr$w, 3, 0)  # a node of weight zero is fitted from its neighbours
    dense <- core("mivo_solver_naive", X, pr$L, matrix(pr$y), 0.7, diag(w))[, 1]
    f <- engine_path("gaussian", X, as_dgc(pr$L), pr$y, 0.7, weights = w,
                     control = list(solver = solver))
    tol <- if (solver == "cholesky") 1e-12 else 1e-8
    expect_equal(c(f$alpha, f$beta), dense, tolerance = tol, info = paste(p, solver))
  }
})

# Networks whose factors take very different shapes: many small supernodes
# (a grid), one dense front (a complete graph), a hub eliminated last (a
# star), a chain (one long supernode), and a forest of parts with lone nodes
# (several roots of the elimination tree).
factor_shapes <- function() {
  set.seed(11)
  grid <- function(k) {
    id <- matrix(seq_len(k * k), k)
    e <- rbind(cbind(c(id[-k, ]), c(id[-1, ])), cbind(c(id[, -k]), c(id[, -1])))
    A <- matrix(0, k * k, k * k)
    A[e] <- stats::runif(nrow(e), 0.5, 2)
    A + t(A)
  }
  complete <- matrix(stats::runif(60 * 60), 60)
  complete <- complete + t(complete)
  diag(complete) <- 0
  star <- matrix(0, 200, 200)
  star[1, -1] <- star[-1, 1] <- 1
  chain <- matrix(0, 300, 300)
  chain[cbind(1:299, 2:300)] <- chain[cbind(2:300, 1:299)] <- 1
  forest <- as.matrix(Matrix::bdiag(grid(6), matrix(0, 3, 3), complete[1:9, 1:9], 0))
  lapply(list(grid = grid(20), complete = complete, star = star, chain = chain, forest = forest),
         laplacian_of)
}

test_that("the Cholesky factor solves and gives the log-determinant and its derivative of dense algebra on every shape", {
  for (nm in names(factor_shapes())) {
    L <- factor_shapes()[[nm]]
    n <- nrow(L)
    setup <- list(Lk = methods::as(Matrix::Matrix(L, sparse = TRUE), "symmetricMatrix"),
                  cache = new.env(parent = emptyenv()))
    B <- matrix(stats::rnorm(3 * n), n, 3)
    for (lambda in c(1e-3, 1, 1e4)) {
      d <- stats::runif(n, 0.5, 2)
      A <- lambda * L + diag(d)
      f <- lomvara:::factor_at(setup, lambda, d)
      info <- paste(nm, lambda)
      expect_equal(f$logdet, as.numeric(determinant(A)$modulus), tolerance = 1e-10, info = info)
      expect_equal(f$solve(B), solve(A, B), tolerance = 1e-9, info = info)
      # tr(A^-1 dA) along a change of lambda and of the diagonal (some of it zero)
      dd <- stats::runif(n) * (seq_len(n) %% 3 != 0)
      expect_equal(f$dlogdet(lambda, dd), sum(diag(solve(A, lambda * L + diag(dd)))),
                   tolerance = 1e-10, info = info)
    }
    # a node without weight in a part of its own leaves the system singular
    d <- replace(rep(1, n), n, 0)
    if (all(L[n, -n] == 0)) expect_error(lomvara:::factor_at(setup, 1, d), "singular", info = nm)
  }
})

test_that("gaussian fits on the Cholesky factor equal the dense joint solve on every shape", {
  for (nm in names(factor_shapes())) {
    L <- factor_shapes()[[nm]]
    n <- nrow(L)
    set.seed(5)
    X <- matrix(stats::rnorm(2 * n), n, 2)
    y <- stats::rnorm(n)
    w <- stats::runif(n, 0.3, 2)
    w[sample(n, n %/% 10)] <- 0  # nodes without data, fitted from their neighbours
    w[n] <- 1                    # so that the lone node of the forest has data
    for (lambda in c(0.05, 50)) {
      dense <- core("mivo_solver_naive", X, L, matrix(y), lambda, diag(w))[, 1]
      f <- engine_path("gaussian", X, as_dgc(L), y, lambda, weights = w,
                       control = list(solver = "cholesky", df = FALSE))
      expect_equal(c(f$alpha, f$beta), dense, tolerance = 1e-10, info = paste(nm, lambda))
    }
  }
})

test_that("a gaussian path solved from one factorisation per run of lambdas equals the exact fits", {
  # a 3-D grid, whose factor is costly beside its solves
  g <- grid3d_fixture()
  L <- g$L
  n <- g$n
  X <- g$X
  y <- g$y
  w <- g$w
  w[sample(n, n %/% 10)] <- 0  # held-out nodes, as in a fold of cross-validation
  # lambdas too large for the diagonal conjugate gradient: every iteration
  # counted below is one of the runs solved from a single factorisation (the
  # degrees of freedom from probes: the exact trace through the factor would
  # factorise every lambda)
  lam <- exp(seq(log(1e4), log(1), length.out = 40))
  run <- function(...) {
    engine_path("gaussian", X, L, y, lam, weights = w,
                control = list(df = TRUE, df_factor_max = 0, ...))
  }
  shifted <- run()
  exact <- run(solver = "cholesky")
  expect_identical(shifted$solver, "cholesky")
  expect_gt(shifted$cg_iterations, 0)
  expect_identical(exact$cg_iterations, 0)
  expect_equal(shifted$alpha, exact$alpha, tolerance = 1e-8)
  expect_equal(shifted$beta, exact$beta, tolerance = 1e-8)
  expect_equal(shifted$loglik, exact$loglik, tolerance = 1e-10)
  expect_equal(shifted$df, exact$df, tolerance = 1e-6)
  for (j in c(2, 30)) {
    dense <- core("mivo_solver_naive", X, as.matrix(L), matrix(y), lam[j], diag(w))[, 1]
    expect_equal(c(shifted$alpha[, j], shifted$beta[, j]), dense, tolerance = 1e-8, info = j)
  }
  # a run that does not converge within the iterations allowed hands the
  # path back to a factorisation at each lambda
  strict <- run(cg_max_iter = 3)
  expect_identical(strict$cg_iterations, 3)
  expect_equal(strict$alpha, exact$alpha, tolerance = 1e-12)
  expect_equal(strict$df, exact$df, tolerance = 1e-12)
  expect_identical(strict$status, exact$status)
  # degrees of freedom through the factor: every lambda factorised, neither
  # in a run nor (the small lambdas added) by the diagonal conjugate
  # gradient; each trace that of unit solves
  small <- exp(seq(log(0.5), log(0.01), length.out = 4))
  expect_gt(engine_path("gaussian", X, L, y, small, weights = w,
                        control = list(df = FALSE))$cg_iterations, 0)
  through <- engine_path("gaussian", X, L, y, c(lam, small), weights = w,
                         control = list(df = TRUE))
  expect_identical(through$cg_iterations, 0)
  expect_equal(through$alpha[, seq_along(lam)], exact$alpha, tolerance = 1e-10)
  for (j in c(2, 30, 44)) {
    unit <- engine_path("gaussian", X, L, y, c(lam, small)[j], weights = w,
                        control = list(df = TRUE, df_factor_max = 0, df_exact_max = n))
    expect_equal(through$df[j], unit$df, tolerance = 1e-9, info = j)
  }
})

test_that("the trace through the factor factorises a system that the diagonal conjugate gradient took", {
  # binomial without covariates at lambdas so small that the diagonal
  # conjugate gradient solves the Newton steps and the system at the fit
  g <- grid3d_fixture()
  set.seed(3)
  y <- stats::rbinom(g$n, 1, stats::plogis(sin(seq_len(g$n) / 40)))
  lam <- c(1e-3, 1e-4)
  through <- engine_path("binomial", NULL, g$L, y, lam, control = list(df = TRUE))
  expect_gt(through$cg_iterations, 0)
  unit <- engine_path("binomial", NULL, g$L, y, lam,
                      control = list(df = TRUE, df_factor_max = 0, df_exact_max = g$n))
  expect_equal(through$df, unit$df, tolerance = 1e-9)
})

test_that("a path's small lambdas go to runs from one factorisation where those cost less than the diagonal conjugate gradient", {
  # on a 3-D grid between lambda = 3 and 0.01 a single fit takes the diagonal
  # conjugate gradient at most lambdas (cheaper than a factorisation); along
  # the path most of them share runs from a factorisation instead, each at a
  # fraction of the conjugate gradient's iterations
  g <- grid3d_fixture()
  lam <- exp(seq(log(3), log(0.01), length.out = 30))
  fit <- function(lambda, ...) {
    engine_path("gaussian", g$X, g$L, g$y, lambda, weights = g$w, control = list(df = FALSE, ...))
  }
  path <- fit(lam)
  exact <- fit(lam, solver = "cholesky")
  singles <- vapply(lam, function(l) fit(l)$cg_iterations, numeric(1))
  expect_gt(sum(singles > 0), length(lam) / 2)
  expect_identical(path$solver, "cholesky")
  expect_lt(path$cg_iterations, sum(singles) / 3)
  expect_equal(path$alpha, exact$alpha, tolerance = 1e-8)
  expect_equal(path$beta, exact$beta, tolerance = 1e-8)
  expect_equal(path$loglik, exact$loglik, tolerance = 1e-10)
})

test_that("on the conjugate gradient a gaussian path's degrees of freedom take one Lanczos run per probe", {
  set.seed(9)
  n <- 400
  L <- random_laplacian(n, 0.02)
  X <- matrix(stats::rnorm(2 * n), n, 2)
  y <- stats::rnorm(n)
  w <- stats::runif(n, 0.3, 2)
  lam <- exp(seq(log(1e3), log(1e-2), length.out = 20))
  # no factor allowed: the conjugate gradient solves; the exact trace takes
  # one quadratic form per node
  run <- function(...) {
    engine_path("gaussian", X, as_dgc(L), y, lam, weights = w,
                control = list(df = TRUE, max_factor_nnz = 0, df_exact_max = n, ...))
  }
  shared <- run()
  each <- run(solver = "cg")  # a conjugate gradient per node and lambda
  expect_identical(shared$solver, "cg")
  expect_lt(shared$cg_iterations, each$cg_iterations / 10)
  expect_equal(shared$alpha, each$alpha, tolerance = 1e-12)
  expect_equal(shared$df, each$df, tolerance = 1e-8)
  D <- cbind(diag(n), X)
  for (j in c(1, 10, 20)) {
    pen <- matrix(0, n + 2, n + 2)
    pen[seq_len(n), seq_len(n)] <- lam[j] * L
    M <- crossprod(D, w * D) + pen
    expect_equal(shared$df[j], sum(diag(solve(M, crossprod(D, w * D)))), tolerance = 1e-8, info = j)
  }
  # a node without weight leaves diag(d) singular: every probe goes to the
  # conjugate gradient
  w0 <- replace(w, 7, 0)
  f0 <- engine_path("gaussian", X, as_dgc(L), y, lam, weights = w0,
                    control = list(df = TRUE, max_factor_nnz = 0, df_exact_max = n))
  g0 <- engine_path("gaussian", X, as_dgc(L), y, lam, weights = w0,
                    control = list(df = TRUE, max_factor_nnz = 0, df_exact_max = n, solver = "cg"))
  expect_identical(f0$df, g0$df)
})

# glm() references: a huge lambda on a connected network ties every intercept
# to one common value (the model y ~ x); lambda = 0 with no ridge leaves each
# node its own intercept (y ~ 0 + node + x).
glm_reference <- function(family, fx, y, w, lambda_case) {
  d <- data.frame(y = y, x1 = fx$X[, 1], x2 = fx$X[, 2], node = factor(fx$node), w = w,
                  off = fx$offset)
  fam <- switch(family, binomial = stats::binomial(), poisson = stats::poisson())
  form <- if (lambda_case == "huge") y ~ x1 + x2 + offset(off) else y ~ 0 + node + x1 + x2 + offset(off)
  suppressWarnings(stats::glm(form, family = fam, data = d, weights = w,
                              control = stats::glm.control(epsilon = 1e-14, maxit = 100)))
}

test_that("binomial and poisson fits with offsets and weights equal glm() at the limits of lambda", {
  fx <- mapped_fixture(empty = integer(0))
  n <- length(fx$node)
  set.seed(4)
  trials <- sample(2:6, n, TRUE)
  successes <- stats::rbinom(n, trials, stats::plogis(fx$eta))
  # one observation of each node neither all successes nor all failures, so
  # that every node's own intercept has a finite estimate
  successes[seq_len(fx$m)] <- 1
  resp <- list(binomial = successes / trials,
               poisson = stats::rpois(n, exp(0.5 + fx$eta)))
  weights <- list(binomial = trials, poisson = stats::runif(n, 0.5, 2))
  # log-likelihood constants that glm() includes and the engine leaves out
  constant <- list(binomial = sum(lchoose(trials, resp$binomial * trials)), poisson = 0)
  cases <- expand.grid(family = c("binomial", "poisson"), lambda = c("huge", "zero"),
                       solver = c("cholesky", "cg"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    info <- paste(cs, collapse = " ")
    lam <- if (cs$lambda == "huge") 1e7 else 0
    f <- engine_path(cs$family, fx$X, as_dgc(fx$L), resp[[cs$family]], lam,
                     weights = weights[[cs$family]], offset = fx$offset, node = fx$node,
                     control = list(tol = 1e-8, solver = cs$solver))
    ref <- glm_reference(cs$family, fx, resp[[cs$family]], weights[[cs$family]], cs$lambda)
    cf <- stats::coef(ref)
    expect_identical(f$status, 0L, info = info)
    expect_equal(f$beta[, 1], unname(cf[c("x1", "x2")]), tolerance = 1e-6, info = info)
    alpha_ref <- if (cs$lambda == "huge") rep(cf[["(Intercept)"]], fx$m) else unname(cf[seq_len(fx$m)])
    expect_equal(f$alpha[, 1], alpha_ref, tolerance = 1e-6, info = info)
    # at lambda = 1e7 the intercepts still differ by about 1e-7
    expect_equal(f$loglik, as.numeric(stats::logLik(ref)) - constant[[cs$family]],
                 tolerance = if (cs$lambda == "huge") 1e-6 else 1e-9, info = info)
  }
})

test_that("inexact Newton steps on the conjugate gradient reach the exact fit", {
  pr <- sparse_fixture(n = 300, seed = 4)
  L <- as_dgc(pr$L)
  counts <- stats::rpois(nrow(pr$X), exp(0.3 * pr$X[, 1]))
  for (family in c("binomial", "poisson")) {
    y <- if (family == "binomial") pr$yb else counts
    fits <- lapply(c(TRUE, FALSE), function(inexact) {
      engine_path(family, pr$X, L, y, c(2, 0.2),
                  control = list(solver = "cg", tol = 1e-10, inexact_newton = inexact))
    })
    chol <- engine_path(family, pr$X, L, y, c(2, 0.2), control = list(solver = "cholesky", tol = 1e-10))
    expect_identical(fits[[1]]$status, c(0L, 0L), info = family)
    for (f in fits) {
      expect_equal(f$alpha, chol$alpha, tolerance = 1e-8, info = family)
      expect_equal(f$beta, chol$beta, tolerance = 1e-8, info = family)
    }
    # looser early solves: fewer conjugate-gradient iterations in all
    expect_lt(fits[[1]]$cg_iterations, fits[[2]]$cg_iterations)
  }
  expect_error(lomvara_control(inexact_newton = NA), "`inexact_newton`")
})

test_that("logistic fits follow the dense Newton iterations step for step", {
  pr <- sparse_fixture()
  n <- nrow(pr$L)
  cases <- expand.grid(p = c(0, 2), max_iter = c(1L, 3L, 100L), solver = c("cholesky", "cg"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    X <- pr$X[, seq_len(cs$p), drop = FALSE]
    theta0 <- matrix(0, n + cs$p)
    dense <- capture_run(if (cs$p == 0) {
      core("mivo_logistic_fit_noX", pr$L, matrix(pr$yb), 0.5, theta0, 1e-9, cs$max_iter, TRUE)
    } else {
      core("mivo_logistic_fit", X, pr$L, matrix(pr$yb), 0.5, theta0, 1e-9, cs$max_iter, TRUE)
    })
    # every step solved to cg_tol, as the dense core solves it
    ours <- capture_run(engine_path("binomial", X, as_dgc(pr$L), pr$yb, 0.5,
                                    control = list(tol = 1e-9, max_iter = cs$max_iter,
                                                   verbose = TRUE, solver = cs$solver,
                                                   inexact_newton = FALSE)))
    info <- paste(cs, collapse = " ")
    expect_equal(c(ours$value$alpha, ours$value$beta), dense$value[, 1], tolerance = 1e-8, info = info)
    # same progress lines, so the same number of steps and the same stop
    expect_identical(ours$output, dense$output, info = info)
    expect_identical(ours$value$iterations, min(cs$max_iter, length(dense$output)), info = info)
    expect_identical(ours$value$status, if (cs$max_iter < 100) 1L else 0L, info = info)
  }
})

test_that("a logistic step that pushes a probability past the guards ends the fit as in the dense loop", {
  # separable outcomes on two linked cliques and a tiny penalty
  L <- connected_laplacian(12, 0)
  y <- rep(c(0, 1), each = 6)
  dense <- capture_run(core("mivo_logistic_fit_noX", L, matrix(y), 1e-8, matrix(0, 12), 1e-10, 100L, TRUE))
  ours <- capture_run(engine_path("binomial", NULL, as_dgc(L), y, 1e-8,
                                  control = list(tol = 1e-10, max_iter = 100, verbose = TRUE)))
  expect_lt(length(dense$output), 100)
  expect_identical(ours$output, dense$output)
  expect_equal(ours$value$alpha[, 1], dense$value[, 1], tolerance = 1e-8)
  expect_identical(ours$value$status, 3L)
})

test_that("a converged Cox fit solves the penalised score equations, with weights and several observations per node", {
  fx <- mapped_fixture(m = 10, nobs = 36, empty = 6)
  n <- length(fx$node)
  set.seed(7)
  time <- round(stats::rexp(n, exp(fx$eta)), 1) + 0.1
  status <- stats::rbinom(n, 1, 0.8)
  Z <- outer(fx$node, seq_len(fx$m), "==") * 1
  for (weighted in c(FALSE, TRUE)) for (solver in c("cholesky", "cg")) {
    info <- paste(weighted, solver)
    v <- if (weighted) fx$w else rep(1, n)
    lam <- 0.6
    # a unit ridge on one node fixes the common level of the intercepts,
    # which the partial likelihood does not see
    ridge <- replace(numeric(fx$m), 1, 1)
    f <- engine_path("cox", fx$X, as_dgc(fx$L), cbind(time, status), lam, weights = v,
                     offset = fx$offset, node = fx$node, ridge = ridge,
                     control = list(tol = 1e-13, max_iter = 100, solver = solver))
    expect_identical(f$status, 0L, info = info)
    eta <- drop(Z %*% f$alpha + fx$X %*% f$beta) + fx$offset
    ref <- cox_terms_quadratic(eta, time, status, v)
    expect_lt(max(abs(crossprod(Z, ref$grad) - lam * fx$L %*% f$alpha - ridge * f$alpha)), 1e-10)
    expect_lt(max(abs(crossprod(fx$X, ref$grad))), 1e-10)
    expect_equal(f$loglik, ref$pll, tolerance = 1e-10, info = info)
  }
})

test_that("the O(n log n) Cox terms equal the O(n^2) formulas and coxph(), ties, weights and edge cases included", {
  set.seed(5)
  n <- 30
  cases <- list(
    ties = list(eta = stats::rnorm(n), time = sample(1:8, n, TRUE), delta = stats::rbinom(n, 1, 0.7)),
    distinct = list(eta = stats::rnorm(n, sd = 2), time = stats::rexp(n), delta = stats::rbinom(n, 1, 0.5)),
    weighted = list(eta = stats::rnorm(n), time = sample(1:8, n, TRUE), delta = stats::rbinom(n, 1, 0.7),
                    v = stats::runif(n, 0, 3)),
    # censored before the first event (in no risk set); the latest time an
    # event (alone in its risk set); all tied
    edges = list(eta = c(0.3, -1, 2, 0, 1), time = c(0.5, 1, 2, 2, 9), delta = c(0, 1, 1, 0, 1)),
    all_tied = list(eta = c(0.1, 0.2, -0.3), time = c(1, 1, 1), delta = c(1, 0, 1)),
    # exp(eta) over 600 orders of magnitude
    spread = list(eta = c(-700, 0, 700, 3, -2, 650), time = 1:6, delta = c(1, 1, 0, 1, 1, 1))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    v <- if (is.null(cs$v)) rep(1, length(cs$eta)) else cs$v
    ours <- lomvara:::sparse_cox_terms(cs$eta, cbind(cs$time, cs$delta), v)
    ref <- cox_terms_quadratic(cs$eta - max(cs$eta), cs$time, cs$delta, v)
    expect_equal(ours$hess, ref$hess, tolerance = 1e-10, info = nm)
    expect_equal(ours$grad, ref$grad, tolerance = 1e-10, info = nm)
    expect_equal(ours$loglik, ref$pll, tolerance = 1e-12, info = nm)
    expect_true(all(ours$hess >= 0), info = nm)
    if (nm != "spread") {
      cph <- survival::coxph(survival::Surv(cs$time, cs$delta) ~ offset(cs$eta), weights = v,
                             ties = "breslow")
      expect_equal(ours$loglik, cph$loglik[1], tolerance = 1e-10, info = nm)
      expect_equal(ours$loglik, if (nm == "weighted") ours$loglik else
                     core("cox_pll", matrix(cs$eta), matrix(cs$time), matrix(cs$delta)),
                   tolerance = 1e-12, info = nm)
    }
  }
  edge <- lomvara:::sparse_cox_terms(cases$edges$eta, cbind(cases$edges$time, cases$edges$delta))
  expect_identical(edge$hess[1], 0)             # in no risk set
  expect_identical(edge$z[1], cases$edges$eta[1])
})

test_that("the Cox Hessian stays accurate and non-negative when one observation dominates its risk sets", {
  # e(5) is e^30: S(j) - e(5) cancels almost completely in the textbook form
  eta <- c(0, 0.5, -0.2, 0.1, 30, 0)
  time <- c(1, 2, 3, 4, 5, 6)
  delta <- c(1, 1, 1, 1, 1, 1)
  ours <- lomvara:::sparse_cox_terms(eta, cbind(time, delta))
  exact <- cox_terms_quadratic(eta, time, delta, exact_difference = TRUE)
  expect_equal(ours$hess, exact$hess, tolerance = 1e-10)
  expect_true(all(ours$hess >= 0))
})

test_that("a failure ends its lambda only: NA coefficients, status 2 and the reason", {
  L <- path_laplacian(6)
  two_paths <- as.matrix(Matrix::bdiag(L, 0.3 * L))
  cases <- list(
    # lambda = 0 and a node of zero weight
    list(quote(engine_path("gaussian", NULL, as_dgc(L), 1:6, c(1, 0), weights = c(0, rep(1, 5)))),
         c(0L, 2L), "singular"),
    list(quote(engine_path("gaussian", NULL, as_dgc(L), 1:6, c(1, 0), weights = c(0, rep(1, 5)),
                           control = list(solver = "cg"))), c(0L, 2L), "singular"),
    # two unlinked paths, one without any weight: singular whatever lambda,
    # though rounding leaves the factorisation a tiny pivot
    list(quote(engine_path("gaussian", NULL, as_dgc(two_paths), 1:12, 3,
                           weights = rep(c(1, 0), each = 6))), 2L, "singular"),
    list(quote(engine_path("gaussian", NULL, as_dgc(two_paths), 1:12, 3,
                           weights = rep(c(1, 0), each = 6), control = list(solver = "cg"))),
         2L, "singular"),
    # ... unless a ridge holds the part without weight
    list(quote(engine_path("gaussian", NULL, as_dgc(two_paths), 1:12, 3,
                           weights = rep(c(1, 0), each = 6), ridge = c(rep(0, 11), 1e-3))),
         0L, ""),
    # a node of the penalty with no observation and nothing else
    list(quote(engine_path("gaussian", NULL, as_dgc(L), 1:5, 1, node = 1:5)), 0L, ""),
    list(quote(engine_path("gaussian", NULL, as_dgc(L), 1:5, 0, node = 1:5)), 2L, "singular"),
    # a column constant on the connected network is the intercepts' mean
    list(quote(engine_path("gaussian", matrix(1, 6, 1), as_dgc(L), 1:6, 1)), 2L, "cannot be separated"),
    # lambda = 0 and an observation censored before every event: zero weight
    list(quote(engine_path("cox", NULL, as_dgc(L), cbind(1:6, c(0, 1, 1, 1, 1, 1)), 0)), 2L, "singular"),
    # an indefinite penalty
    list(quote(engine_path("gaussian", NULL, as_dgc(L - 2 * diag(6)), 1:6, 5)), 2L, "not positive definite")
  )
  for (cs in cases) {
    f <- eval(cs[[1]])
    info <- deparse(cs[[1]])
    expect_identical(f$status, cs[[2]], info = info)
    bad <- f$status == 2L
    expect_true(all(is.na(f$alpha[, bad])), info = info)
    expect_true(all(is.finite(f$alpha[, !bad])), info = info)
    expect_true(all(is.na(f$loglik[bad]) & is.na(f$iterations[bad])), info = info)
    if (any(bad)) expect_match(f$message[bad], cs[[3]], info = info)
    expect_identical(f$message[!bad], rep("", sum(!bad)), info = info)
  }
})

test_that("a failing lambda in the middle of a path leaves the fits before and after it intact", {
  set.seed(11)
  n <- 60
  L <- path_laplacian(n)
  y <- stats::rnorm(n)
  exact <- function(lam) solve(diag(n) + lam * L, y)
  # the first fit starts at its solution, the last is nearly diagonal: the
  # conjugate gradient needs no more than 3 iterations for either, and far
  # more for lambda = 1
  f <- engine_path("gaussian", NULL, as_dgc(L), y, c(100, 1, 1e-9), theta_init = exact(100),
                   control = list(solver = "cg", cg_max_iter = 3, cg_tol = 1e-9))
  expect_identical(f$status, c(0L, 2L, 0L))
  expect_match(f$message[2], "conjugate gradient did not reach its tolerance")
  expect_true(all(is.na(f$alpha[, 2])))
  expect_equal(f$alpha[, 1], exact(100), tolerance = 1e-8)
  expect_equal(f$alpha[, 3], exact(1e-9), tolerance = 1e-8)
  # a Newton path: the fit after the failure starts from the last good one
  pr <- sparse_fixture(n = 30)
  Lb <- as_dgc(pr$L - 0.01 * diag(30))  # indefinite once lambda is large
  ctrl <- list(tol = 1e-10, solver = "cholesky")
  path <- engine_path("binomial", pr$X, Lb, pr$yb, c(200, 1, 0.5), control = ctrl)
  expect_identical(path$status, c(2L, 0L, 0L))
  one <- engine_path("binomial", pr$X, Lb, pr$yb, 1, control = ctrl)
  two <- engine_path("binomial", pr$X, Lb, pr$yb, 0.5, theta_init = c(one$alpha, one$beta),
                     control = ctrl)
  expect_equal(path$alpha[, 2:3], cbind(one$alpha, two$alpha), tolerance = 1e-12)
  expect_identical(path$iterations[2:3], c(one$iterations, two$iterations))
})

test_that("the sparse routines refuse malformed arguments, naming them", {
  Ls <- as_dgc(path_laplacian(4))
  X <- matrix(c(0.5, -1, 2, 0.1), 4, 1)
  ctrl <- lomvara:::sparse_engine_defaults("gaussian", 4)
  good <- list(family = "gaussian", X = X, L = Ls, y = matrix(c(1, 2, 0, 1)), weights = rep(1, 4),
               offset = numeric(4), node = 1:4, ridge = numeric(4), lambda = c(2, 1),
               theta_init = NULL, control = ctrl)
  call_with <- function(...) {
    a <- good
    a[names(list(...))] <- list(...)
    do.call(core, c(list("sparse_fit"), unname(a)))
  }
  expect_identical(call_with()$status, c(0L, 0L))
  cases <- list(
    list(list(node = c(1L, 2L, 5L, 1L)), "`node` must hold node numbers from 1 to 4"),
    list(list(node = c(1L, 0L, 2L, 3L)), "`node` must hold node numbers from 1 to 4"),
    list(list(node = c(1L, NA, 2L, 3L)), "`node` must hold node numbers"),
    list(list(node = 1:3), "`node` must be an integer vector of length 4"),
    list(list(node = c(1, 2, 3, 4)), "`node` must be an integer vector"),
    list(list(node = factor(1:4)), "`node` must be an integer vector"),
    list(list(weights = c(1, NA, 1, 1)), "`weights` must be finite and non-negative"),
    list(list(weights = c(1, Inf, 1, 1)), "`weights` must be finite and non-negative"),
    list(list(weights = c(1, -1, 1, 1)), "`weights` must be finite and non-negative"),
    list(list(weights = rep(1, 3)), "`weights` must be a double vector of length 4"),
    list(list(offset = c(0, NaN, 0, 0)), "`offset` must be finite"),
    list(list(offset = c(0, -Inf, 0, 0)), "`offset` must be finite"),
    list(list(offset = NULL), "`offset` must be a double vector of length 4"),
    list(list(ridge = c(0, -1, 0, 0)), "`ridge` must be finite and non-negative"),
    list(list(ridge = c(0, NA, 0, 0)), "`ridge` must be finite and non-negative"),
    list(list(ridge = numeric(3)), "`ridge` must be a double vector of length 4"),
    list(list(y = matrix(1, 4, 2)), "`y` must have 1 column"),
    list(list(y = matrix(1, 3, 1)), "`y` must have one row per observation"),
    list(list(y = c(1, 2, 0, 1)), "`y` must be a double matrix"),
    list(list(family = "cox", y = matrix(c(1, 2, 0, 1))), "`y` must have 2 \\(time, status\\), 3"),
    list(list(family = "cox", y = cbind(c(1, 3, 0, 1), c(2, 2, 1, 2), 1)), "start times in `y` must be below the stop times"),
    list(list(family = "cox", y = cbind(-Inf, 1:4 + 0, 1, c(1, NA, 1, 1))), "stratum column of `y` must be finite"),
    list(list(control = utils::modifyList(ctrl, list(ties = "exact"))), "control `ties` must be \"breslow\" or \"efron\""),
    list(list(family = "cox", y = cbind(1:4 + 0, c(1, 2, 0, 1))), "status column of `y` must be 0 or 1"),
    list(list(family = "cox", y = cbind(c(1, NA, 2, 3), 1)), "times in `y` must be finite"),
    list(list(family = "binomial", y = matrix(c(0, 1.5, 1, 0))), "proportion in \\[0, 1\\]"),
    list(list(family = "poisson", y = matrix(c(0, -1, 1, 0))), "finite and non-negative for the poisson"),
    list(list(family = "Gaussian"), "`family` must be \"gaussian\", \"binomial\", \"poisson\" or \"cox\""),
    list(list(family = NA_character_), "`family` must be one string"),
    list(list(X = matrix(c(1, NA, 0, 1), 4, 1)), "`X` must be finite"),
    list(list(X = matrix(0, 3, 0)), "`y` must have one row per observation \\(3\\)"),
    list(list(lambda = c(1, 2)), "`lambda` must be decreasing"),
    list(list(lambda = -1), "`lambda` must be finite and non-negative"),
    list(list(lambda = numeric(0)), "`lambda` must be a double vector"),
    list(list(theta_init = 1:3 + 0), "`theta_init` must be a double vector of length 5"),
    list(list(theta_init = c(0, 0, NA, 0, 0)), "`theta_init` must be finite"),
    list(list(control = ctrl[setdiff(names(ctrl), "cg_tol")]), "control `cg_tol` is missing"),
    list(list(control = utils::modifyList(ctrl, list(max_iter = 0))), "control `max_iter` must be at least 1"),
    list(list(control = utils::modifyList(ctrl, list(solver = "qr"))), "control `solver` must be"),
    list(list(control = utils::modifyList(ctrl, list(tol = sum))), "control `tol` must be one number"),
    list(list(control = utils::modifyList(ctrl, list(df = NA))), "control `df` must be TRUE or FALSE"),
    list(list(control = c(tol = 1e-6)), "`control` must be a list")
  )
  for (cs in cases) {
    expect_core_error(do.call(call_with, cs[[1]]), "std::invalid_argument", cs[[2]],
                      printed = FALSE)
  }
})

test_that("the sparse routines refuse a corrupted dgCMatrix", {
  Ls <- as_dgc(path_laplacian(4))
  corrupt <- function(slot, value) { m <- Ls; attr(m, slot) <- value; m }
  bad <- list(
    "p too short" = corrupt("p", Ls@p[-1]), "p not from 0" = corrupt("p", Ls@p + 1L),
    "p decreasing" = corrupt("p", rev(Ls@p)), "p NA" = corrupt("p", replace(Ls@p, 2, NA)),
    "p past the end of i" = corrupt("p", replace(Ls@p, 5, .Machine$integer.max)),
    "p double" = corrupt("p", as.double(Ls@p)),
    "i out of range" = corrupt("i", replace(Ls@i, 2, 4L)),
    "i negative" = corrupt("i", replace(Ls@i, 2, -1L)), "i NA" = corrupt("i", replace(Ls@i, 2, NA)),
    "i unsorted" = corrupt("i", replace(Ls@i, 1:2, Ls@i[2:1])), "i empty" = corrupt("i", integer(0)),
    "x too short" = corrupt("x", Ls@x[-1]), "x integer" = corrupt("x", as.integer(Ls@x)),
    "Dim negative" = corrupt("Dim", c(-1L, -1L)), "Dim NA" = corrupt("Dim", c(NA, NA)),
    "Dim of length 1" = corrupt("Dim", 4L), "Dim dropped" = corrupt("Dim", NULL),
    "a base matrix" = path_laplacian(4), "a dgeMatrix" = Matrix::Matrix(path_laplacian(4), sparse = FALSE)
  )
  for (nm in names(bad)) {
    expect_core_error(core("sparse_fit", "gaussian", matrix(0, 4, 0), bad[[nm]], matrix(as.double(1:4)),
                           rep(1, 4), numeric(4), 1:4, numeric(4), 1, NULL,
                           lomvara:::sparse_engine_defaults("gaussian", 4)), "std::invalid_argument",
                      "the penalty must be a valid dgCMatrix", printed = FALSE, fixed = TRUE)
    expect_core_error(core("sparse_analyse", bad[[nm]], 2e7, 2e8), "std::invalid_argument",
                      "the penalty must be a valid dgCMatrix", printed = FALSE, fixed = TRUE)
  }
  # limits of the wrong type are refused before they are read
  for (limit in list(as.raw(1), "1", c(1, 2), list(1))) {
    expect_core_error(core("sparse_analyse", Ls, limit, 2e8), "std::invalid_argument",
                      "`max_factor_nnz` and `max_factor_flops`", printed = FALSE)
    expect_core_error(core("sparse_analyse", Ls, 2e7, limit), "std::invalid_argument",
                      "`max_factor_nnz` and `max_factor_flops`", printed = FALSE)
  }
  Lasym <- path_laplacian(6)
  Lasym[1, 2] <- -2
  expect_error(engine_path("gaussian", NULL, as_dgc(Lasym), 1:6, 1), "not symmetric")
  # the dense engine gives a number for the asymmetric penalty; we refuse it
  expect_true(all(is.finite(core("mivo_solver_noX", Lasym, matrix(1:6), 1, diag(6)))))
})

test_that("a lambda path reuses one analysis and equals warm-started single fits", {
  pr <- sparse_fixture(n = 30)
  Ls <- as_dgc(pr$L)
  lam <- c(4, 1, 0.25)
  for (fam in c("gaussian", "binomial", "poisson")) {
    y <- switch(fam, gaussian = pr$y, binomial = pr$yb, poisson = round(exp(pr$y / 2)))
    path <- engine_path(fam, pr$X, Ls, y, lam, control = list(tol = 1e-10))
    theta <- NULL
    for (k in seq_along(lam)) {
      f <- engine_path(fam, pr$X, Ls, y, lam[k], theta_init = theta, control = list(tol = 1e-10))
      expect_equal(path$alpha[, k], f$alpha[, 1], tolerance = 1e-10, info = fam)
      expect_equal(path$beta[, k], f$beta[, 1], tolerance = 1e-10, info = fam)
      theta <- c(f$alpha, f$beta)
    }
  }
})

test_that("an analysis of the network serves later calls on that network only", {
  pr <- sparse_fixture(n = 30)
  A <- as_dgc(pr$L)
  # the same size and number of entries, another pattern: the path's nodes
  # visited in another order
  set.seed(4)
  o <- sample(30)
  B <- as_dgc(pr$L[o, o])
  expect_identical(length(A@i), length(B@i))
  expect_false(identical(A@i, B@i))
  lam <- c(3, 0.5)
  fit <- function(L, control = list()) engine_path("gaussian", pr$X, L, pr$y, lam, control = control)
  first <- fit(A)
  expect_identical(typeof(first$analysis), "externalptr")
  # reused on its network: the same ordering, the same numbers
  again <- fit(A, list(analysis = first$analysis))
  expect_identical(again[c("alpha", "beta", "df", "solver")], first[c("alpha", "beta", "df", "solver")])
  expect_identical(again$analysis, first$analysis)
  # on another pattern, or under limits that decide otherwise, it is not taken
  fresh <- fit(B)
  other <- fit(B, list(analysis = first$analysis))
  expect_identical(other[c("alpha", "beta", "df", "solver")], fresh[c("alpha", "beta", "df", "solver")])
  small <- fit(A, list(analysis = first$analysis, max_factor_nnz = 5))
  expect_identical(small$solver, "cg")
  # saved and loaded it holds nothing, and the fit analyses afresh
  loaded <- unserialize(serialize(first$analysis, NULL))
  expect_identical(fit(A, list(analysis = loaded))[c("alpha", "beta")], first[c("alpha", "beta")])
  expect_error(fit(A, list(analysis = "ordering")),
               "control `analysis` must be NULL or an analysis returned by the sparse engine")
})

test_that("the solver is chosen from the predicted fill of the factor", {
  # a path orders without fill: the factor has one entry below the diagonal per column
  s <- lomvara:::choose_sparse_solver(as_dgc(path_laplacian(50)))
  expect_identical(as.character(s), "cholesky")
  expect_identical(attr(s, "factor_nnz"), 49)
  # a complete graph fills in completely: n (n - 1) / 2 entries
  Lr <- as_dgc(random_laplacian(40, 1))
  s <- lomvara:::choose_sparse_solver(Lr)
  expect_identical(attr(s, "factor_nnz"), 40 * 39 / 2)
  expect_identical(as.character(lomvara:::choose_sparse_solver(Lr, max_factor_nnz = 500)), "cg")
  f <- engine_path("gaussian", NULL, Lr, stats::rnorm(40), 1, control = list(max_factor_nnz = 500))
  expect_identical(f$solver, "cg")
  expect_true(is.na(f$factor_nnz))
  expect_gt(f$cg_iterations, 0)
})

test_that("a forest numbered at random orders without fill", {
  # a network numbered without locality is renumbered breadth-first for the
  # ordering, whose choice is mapped back: a slip in either gives the factor
  # of a forest far more entries than its links (one entry below the diagonal
  # per link in a leaves-first order). The ordering finds that order on
  # paths; on trees it keeps within a few per cent of it. Each tree hangs
  # node i + 1 from one of nodes 1..i (from node i in a path); the labels
  # are then shuffled.
  set.seed(12)
  forest <- function(sizes, path = FALSE) {
    ends <- cumsum(sizes)
    parent <- unlist(lapply(seq_along(sizes), function(t) {
      at <- ends[t] - sizes[t]
      up <- if (path) seq_len(sizes[t] - 1) else
        vapply(seq_len(sizes[t] - 1), function(i) sample.int(i, 1), 1L)
      c(NA, at + up)
    }))
    child <- which(!is.na(parent))
    n <- length(parent)
    relabel <- sample.int(n)
    A <- Matrix::sparseMatrix(i = relabel[child], j = relabel[parent[child]], x = 1, dims = c(n, n))
    A <- A + Matrix::t(A)
    methods::as(Matrix::Diagonal(n, Matrix::rowSums(A)) - A, "generalMatrix")
  }
  cases <- list(path = forest(300, path = TRUE), paths = forest(c(150, 1, 60, 90), path = TRUE),
                tree = forest(400), trees = forest(c(150, 1, 60, 90)))
  links <- c(path = 299, paths = 297, tree = 399, trees = 297)
  for (nm in names(cases)) {
    fill <- attr(lomvara:::choose_sparse_solver(cases[[nm]]), "factor_nnz")
    if (startsWith(nm, "path")) expect_identical(fill, unname(links[nm]), info = nm)
    else expect_true(fill >= links[nm] && fill < 1.1 * links[nm], info = nm)
  }
})

test_that("small lambdas go to the diagonal conjugate gradient with weightless nodes too", {
  # a 1e5-node grid, a tenth of its nodes without weight (as a fold of
  # cross-validation holds them out): the factorisation at lambda = 10, the
  # diagonal conjugate gradient at lambda = 0.001 (its iteration bound holds
  # where every weightless node has a weighted neighbour or a neighbour with
  # one), the factorised fit's answers either way
  side <- 316
  P <- Matrix::bandSparse(side, k = c(-1, 1))
  P <- Matrix::Diagonal(side, Matrix::rowSums(P)) - P
  L <- methods::as(methods::as(kronecker(Matrix::Diagonal(side), P) +
                                 kronecker(P, Matrix::Diagonal(side)), "generalMatrix"), "dgCMatrix")
  n <- side^2
  set.seed(5)
  y <- stats::rnorm(n)
  X <- matrix(stats::rnorm(2 * n), n, 2)
  held <- sample(n, n / 10)
  # patches without weight: the centre of a 3 x 3 one is two links from
  # weighted nodes, that of a 5 x 5 one three
  patch <- function(k) outer(150 + 0:(k - 1), 150 + 0:(k - 1), function(r, c) (c - 1) * side + r)
  cases <- list(list(w = replace(rep(1, n), held, 0), lam = 10, cg = FALSE),
                list(w = replace(rep(1, n), held, 0), lam = 1e-3, cg = TRUE),
                list(w = replace(rep(1, n), c(held, patch(3)), 0), lam = 1e-3, cg = TRUE),
                list(w = replace(rep(1, n), c(held, patch(5)), 0), lam = 1e-3, cg = FALSE))
  for (cs in cases) {
    info <- paste(cs$lam, cs$cg)
    f <- engine_path("gaussian", X, L, y, cs$lam, weights = cs$w, control = list(df = TRUE))
    chol <- engine_path("gaussian", X, L, y, cs$lam, weights = cs$w,
                        control = list(solver = "cholesky", df = TRUE))
    expect_identical(f$solver, "cholesky", info = info)
    expect_identical(f$cg_iterations > 0, cs$cg, info = info)
    expect_equal(f$alpha, chol$alpha, tolerance = 1e-6, info = info)
    expect_equal(f$beta, chol$beta, tolerance = 1e-6, info = info)
    expect_equal(f$df, chol$df, tolerance = 1e-8, info = info)
  }
})

test_that("on large graphs a sampled ball screens out factors that would fill in", {
  n <- 30000
  path <- Matrix::bandSparse(n, k = 0:1, diagonals = list(c(1, rep(2, n - 2), 1), rep(-1, n - 1)),
                             symmetric = TRUE)
  s <- lomvara:::choose_sparse_solver(path)
  expect_identical(as.character(s), "cholesky")
  expect_false(attr(s, "sampled"))
  expect_identical(attr(s, "factor_nnz"), n - 1)
  # a random graph of mean degree 10 is an expander: its factor fills in
  set.seed(8)
  i <- sample.int(n, 5 * n, TRUE)
  j <- sample.int(n, 5 * n, TRUE)
  A <- Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = 1, dims = c(n, n))
  A <- A + Matrix::bandSparse(n, k = 1, diagonals = list(rep(1, n - 1)), symmetric = TRUE)
  A@x[] <- 1
  Lr <- Matrix::Diagonal(n, Matrix::rowSums(A)) - A
  s <- lomvara:::choose_sparse_solver(Lr)
  expect_identical(as.character(s), "cg")
  expect_true(attr(s, "sampled"))
})

test_that("the sparse engine prints nothing unless asked", {
  pr <- sparse_fixture(n = 20)
  Ls <- as_dgc(pr$L)
  expect_silent(engine_path("binomial", pr$X, Ls, pr$yb, 1, control = list(max_iter = 2)))
  expect_silent(engine_path("poisson", pr$X, Ls, round(exp(pr$y)), 1, control = list(max_iter = 2)))
  expect_silent(engine_path("cox", pr$X, Ls, cbind(pr$time, pr$delta), 1, control = list(max_iter = 2)))
})

test_that("lomvara() gives the same fits with engine = \"sparse\" as with engine = \"dense\"", {
  d <- karate_sim
  for (fam in c("gaussian", "binomial", "cox")) {
    form <- switch(fam, gaussian = y ~ x1 + x2, binomial = case ~ x1 + x2,
                   cox = survival::Surv(time, status) ~ x1 + x2)
    fits <- lapply(c("dense", "sparse"), function(engine) {
      lomvara(form, data = d, network = karate, node = "node", family = fam,
              lambda = c(2, 0.5), engine = engine)
    })
    tol <- if (fam == "gaussian") 1e-10 else 1e-6
    expect_equal(coef(fits[[2]]), coef(fits[[1]]), tolerance = tol, info = fam)
    expect_identical(fits[[2]]$engine, "sparse")
  }
})

test_that("engine = \"auto\" takes the dense engine only for small problems it can fit", {
  d <- karate_sim
  engine_of <- function(...) lomvara(..., network = karate, node = "node", lambda = 1)$engine
  expect_identical(engine_of(y ~ x1, data = d), "dense")
  expect_identical(engine_of(case ~ x1, data = d, family = "binomial"), "dense")
  # never the dense Cox fit, whose steps use the diagonal of the Hessian
  expect_identical(engine_of(survival::Surv(time, status) ~ x1, data = d, family = "cox"), "sparse")
  # several rows per node, offsets, poisson: what the dense fits do not take
  expect_identical(engine_of(y ~ x1, data = rbind(d, d)), "sparse")
  expect_identical(engine_of(case ~ x1 + offset(x2), data = d, family = "binomial"), "sparse")
  expect_identical(engine_of(round(exp(y)) ~ x1, data = d, family = "poisson"), "sparse")
  # patients linked to district nodes without data: more unobserved nodes
  # linked to data than observed ones
  few <- d[d$node %in% c(1, 34), ]
  expect_identical(engine_of(y ~ x1, data = few), "sparse")
  # a large network
  n <- 1000
  A <- Matrix::bandSparse(n, k = 1, diagonals = list(rep(1, n - 1)), symmetric = TRUE)
  big <- lomvara(NULL, stats::rnorm(n), network = A, node = seq_len(n), lambda = 1)
  expect_identical(big$engine, "sparse")
  expect_error(lomvara(NULL, stats::rpois(n, 2), network = A, node = seq_len(n), lambda = 1,
                       family = "poisson", engine = "dense"),
               "`engine` is \"dense\" but the dense engine has no poisson fit")
})

test_that("along a path each Newton fit starts from the extrapolated curve of fits, in fewer steps", {
  pr <- sparse_fixture(n = 150)
  Ls <- as_dgc(pr$L)
  lam <- exp(seq(log(20), log(0.05), length.out = 12))
  ctrl <- list(tol = 1e-10, solver = "cholesky")
  for (fam in c("binomial", "poisson")) {
    y <- if (fam == "binomial") pr$yb else stats::rpois(150, exp(pr$y / 3))
    path <- engine_path(fam, pr$X, Ls, y, lam, control = ctrl)
    # the same lambdas one call each, every fit starting at the previous one
    start <- NULL
    steps <- integer(length(lam))
    for (k in seq_along(lam)) {
      one <- engine_path(fam, pr$X, Ls, y, lam[k], theta_init = start, control = ctrl)
      expect_equal(path$alpha[, k], one$alpha[, 1], tolerance = 1e-7, info = paste(fam, k))
      expect_equal(path$beta[, k], one$beta[, 1], tolerance = 1e-7, info = paste(fam, k))
      start <- c(one$alpha, one$beta)
      steps[k] <- one$iterations
    }
    expect_identical(path$status, rep(0L, length(lam)), info = fam)
    # the first two fits have no curve to follow
    expect_identical(path$iterations[1:2], steps[1:2], info = fam)
    expect_lt(sum(path$iterations[-(1:2)]), sum(steps[-(1:2)]))
  }
})

test_that("a sparse fit leaves R's arithmetic on subnormal numbers as it was", {
  pr <- sparse_fixture(n = 30)
  tiny <- .Machine$double.xmin / 4
  f <- engine_path("binomial", pr$X, as_dgc(pr$L), pr$yb, c(1, 0.1))
  expect_true(all(f$status == 0L))
  expect_gt(tiny * 2, 0)
  expect_identical(tiny * 4, .Machine$double.xmin)
})

test_that("a sampled prediction within twice a limit leaves the choice to the whole graph", {
  # random geometric graph of 40,000 nodes (mean degree about 8): the ball's
  # planar scaling puts its factor above the whole graph's
  set.seed(3)
  n <- 40000
  x <- stats::runif(n)
  y <- stats::runif(n)
  r <- sqrt(8 / (pi * n))
  cells <- ceiling(1 / r)
  cell <- pmin(floor(x / r), cells - 1) * cells + pmin(floor(y / r), cells - 1)
  members <- split(seq_len(n), factor(cell, levels = seq(0, cells * cells - 1)))
  cx <- cell %/% cells
  cy <- cell %% cells
  I <- J <- integer()
  for (dx in -1:1) for (dy in -1:1) {
    ok <- cx + dx >= 0 & cy + dy >= 0 & cx + dx < cells & cy + dy < cells
    nb <- members[((cx + dx) * cells + cy + dy)[ok] + 1]
    src <- rep(which(ok), lengths(nb))
    dst <- unlist(nb, use.names = FALSE)
    near <- src < dst & (x[src] - x[dst])^2 + (y[src] - y[dst])^2 <= r^2
    I <- c(I, src[near])
    J <- c(J, dst[near])
  }
  A <- Matrix::sparseMatrix(i = c(I, J), j = c(J, I), x = 1, dims = c(n, n))
  L <- methods::as(Matrix::Diagonal(n, Matrix::rowSums(A)) - A, "generalMatrix")
  ball <- lomvara:::choose_sparse_solver(L, max_factor_nnz = 1e12, max_factor_flops = 1)
  whole <- lomvara:::choose_sparse_solver(L, max_factor_nnz = 1e12, max_factor_flops = 1e14)
  expect_true(attr(ball, "sampled"))
  expect_false(attr(whole, "sampled"))
  expect_gt(attr(ball, "factor_nnz"), attr(whole, "factor_nnz"))
  expect_lt(attr(ball, "factor_nnz"), 2 * attr(whole, "factor_nnz"))
  # a limit between the two: the ball alone would refuse the factor
  limit <- (attr(ball, "factor_nnz") + attr(whole, "factor_nnz")) / 2
  s <- lomvara:::choose_sparse_solver(L, max_factor_nnz = limit, max_factor_flops = 1e14)
  expect_identical(as.character(s), "cholesky")
  expect_false(attr(s, "sampled"))
  expect_identical(attr(s, "factor_nnz"), attr(whole, "factor_nnz"))
  # a limit below the whole graph's factor still refuses it
  s <- lomvara:::choose_sparse_solver(L, max_factor_nnz = 0.9 * attr(whole, "factor_nnz"),
                                      max_factor_flops = 1e14)
  expect_identical(as.character(s), "cg")
  # and a ball over a limit more than twice goes to the conjugate gradient unseen
  s <- lomvara:::choose_sparse_solver(L, max_factor_nnz = attr(ball, "factor_nnz") / 2.5,
                                      max_factor_flops = 1e14)
  expect_identical(as.character(s), "cg")
  expect_true(attr(s, "sampled"))
})
