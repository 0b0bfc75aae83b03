# lomvara(), cv_lomvara() and the methods on the sparse engine: nodes without
# an observation kept in the sparse system, degrees of freedom, the Cox
# runs resumed from their end, the solver control, and a network too large for any
# n x n matrix.

# The karate club with two more members linked only to each other (a part of
# the network without data) and members 3, 7, 20 and 30 unobserved.
hidden_setup <- function() {
  net <- rbind(karate, data.frame(from = 35L, to = 36L))
  list(net = net, d = karate_sim[-c(3, 7, 20, 30), ])
}

family_formula <- function(fam, covariates = TRUE) {
  rhs <- if (covariates) "x1 + x2" else "1"
  lhs <- switch(fam, gaussian = "y", binomial = "case", cox = "survival::Surv(time, status)")
  stats::as.formula(paste(lhs, "~", rhs))
}

test_that("with unobserved nodes the sparse engine gives the dense engine's fits", {
  s <- hidden_setup()
  cases <- expand.grid(family = c("gaussian", "binomial", "cox"), covariates = c(TRUE, FALSE),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    info <- paste(cs, collapse = " ")
    fits <- lapply(c("dense", "sparse"), function(engine) {
      lomvara(family_formula(cs$family, cs$covariates), data = s$d, network = s$net,
              node = "node", family = cs$family, lambda = c(3, 1, 0.3), engine = engine)
    })
    tol <- if (cs$family == "gaussian") 1e-10 else 1e-6
    # every node: observed, unobserved and linked to data, and without data
    expect_equal(coef(fits[[2]]), coef(fits[[1]]), tolerance = tol, info = info)
    expect_equal(fits[[2]]$deviance, fits[[1]]$deviance, tolerance = tol, info = info)
    expect_identical(fits[[2]]$converged, fits[[1]]$converged, info = info)
    expect_true(all(fits[[2]]$score < 1e-5), info = info)
    newdata <- karate_sim[c(3, 30), ]
    expect_equal(predict(fits[[2]], newdata = newdata, node = "node"),
                 predict(fits[[1]], newdata = newdata, node = "node"), tolerance = tol, info = info)
    # degrees of freedom: exact at this size, and for Cox with the diagonal
    # of the Hessian of the partial likelihood (see the next test)
    if (cs$family != "cox") expect_equal(fits[[2]]$df, fits[[1]]$df, tolerance = 1e-8, info = info)
    for (f in fits) expect_identical(f$df_probes, rep(0L, 3), info = info)
  }
})

test_that("lambda = 0 with unobserved nodes fits the observed nodes alone", {
  s <- hidden_setup()
  fits <- lapply(c("dense", "sparse"), function(engine) {
    lomvara(y ~ 1, data = s$d, network = s$net, node = "node", lambda = c(1, 0), engine = engine)
  })
  expect_equal(coef(fits[[2]]), coef(fits[[1]]), tolerance = 1e-10)
  expect_equal(fits[[2]]$df, fits[[1]]$df, tolerance = 1e-8)
  expect_equal(fits[[2]]$df[2], nrow(s$d))  # every observation fitted exactly
})

test_that("the sparse engine's degrees of freedom are the trace of its hat matrix", {
  s <- hidden_setup()
  d <- karate_sim
  X <- as.matrix(d[, c("x1", "x2")])
  for (lam in c(2, 0.2)) {
    fits <- lapply(c("dense", "sparse"), function(engine) {
      lomvara(survival::Surv(time, status) ~ x1 + x2, data = d, network = karate, node = "node",
              family = "cox", lambda = lam, engine = engine)
    })
    # Cox: the sparse engine's trace uses the diagonal of the Hessian of the
    # partial likelihood; it counts up to one more than the exact trace
    expect_gte(fits[[2]]$df, fits[[1]]$df - 1e-6)
    expect_lte(fits[[2]]$df, fits[[1]]$df + 1.5)
  }
  # Hutchinson's estimate past df_exact_max: reproducible, close to the trace
  set.seed(3)
  n <- 900
  L <- as_dgc(path_laplacian(n) + random_laplacian(n, 4 / n, weighted = FALSE))
  X <- matrix(stats::rnorm(2 * n), n)
  y <- stats::rnorm(n)
  w <- stats::runif(n, 0.5, 2)
  fit <- function(...) engine_path("gaussian", X, L, y, 0.5, weights = w,
                                   control = list(df = TRUE, ...))$df
  # exact through the factor, from unit solves, and from probes
  exact <- fit()
  expect_equal(exact, lomvara:::effective_df(diag(w), X, as.matrix(L), 0.5), tolerance = 1e-8)
  expect_equal(fit(df_factor_max = 0), exact, tolerance = 1e-10)
  probes <- function(...) fit(df_factor_max = 0, df_exact_max = 0, ...)
  est <- probes()
  expect_identical(probes(), est)
  expect_false(identical(probes(df_seed = 2), est))
  # 20 probes: standard error at most sqrt(2 df / 20)
  expect_lt(abs(est - exact), 4 * sqrt(2 * exact / 20))
  expect_lt(abs(mean(vapply(1:5, function(s) probes(df_seed = s, df_probes = 40),
                            numeric(1))) - exact), 4 * sqrt(2 * exact / 200))
})

test_that("the probes take each component's share of the degrees of freedom exactly", {
  # three components; at a lambda this large each adds about 1 to the trace
  # (its constant), and the probes estimate only what is left
  set.seed(6)
  k <- 150
  part <- function() as_dgc(path_laplacian(k) + random_laplacian(k, 3 / k, weighted = FALSE))
  L <- as_dgc(Matrix::bdiag(part(), part(), part()))
  n <- 3 * k
  X <- matrix(stats::rnorm(n), n)
  y <- stats::rnorm(n)
  w <- stats::runif(n, 0.5, 2)
  second <- (k + 1):(2 * k)
  df <- function(L, ridge = numeric(n), ...) {
    engine_path("gaussian", X, L, y, 1e5, weights = w, ridge = ridge,
                control = list(df = TRUE, ...))$df
  }
  probes <- function(L, ridge = numeric(n), ...) {
    df(L, ridge, df_factor_max = 0, df_exact_max = 0, ...)
  }
  # the components' constants alone would put a probe's standard error near
  # sqrt(2 * 3 / 20) = 0.55
  exact <- df(L)
  expect_gt(exact, 4)
  expect_lt(exact, 4.2)
  expect_equal(probes(L), exact, tolerance = 1e-3)
  # a component whose nodes carry a ridge, or whose penalty has no constant
  # null vector, shares less than 1 and is probed as it is: counting 1 for it
  # would be off by about 0.9 here
  ridge <- replace(numeric(n), second, 10)
  L_shift <- L + Matrix::Diagonal(n, replace(numeric(n), second, 0.01))
  for (case in list(list(L = L, ridge = ridge), list(L = as_dgc(L_shift), ridge = numeric(n)))) {
    exact <- df(case$L, case$ridge)
    expect_lt(exact, 3.3)
    est <- probes(case$L, case$ridge, df_probes = 400)
    expect_lt(abs(est - exact), 4 * sqrt(2 * (exact - 2) / 400))
  }
  # a component with one observed node adds exactly 1: pairs of an observed
  # and an unobserved node (weight 0) need no probe at all
  pairs <- as_dgc(Matrix::bdiag(rep(list(path_laplacian(2)), k)))
  w_pairs <- rep(c(1.5, 0), k)
  fits <- lapply(list(list(), list(df_factor_max = 0, df_exact_max = 0)), function(ctrl) {
    engine_path("gaussian", NULL, pairs, y[1:(2 * k)], 2, weights = w_pairs,
                control = c(list(df = TRUE), ctrl))
  })
  expect_identical(fits[[2]]$status, 0L)
  expect_equal(fits[[1]]$df, k, tolerance = 1e-10)
  expect_identical(fits[[2]]$df, k)
  expect_identical(fits[[2]]$df_probes, 0L)
})

test_that("lomvara()'s probe estimates are close to the exact degrees of freedom at the top of the path", {
  # a 2,500-node grid, past the exact unit solves: the default path's first
  # lambdas, where the trace is a few units and the network's constant took
  # most of the probes' variance (5% off here without it)
  side <- 50
  set.seed(2)
  n <- side^2
  X <- matrix(stats::rnorm(2 * n), n, dimnames = list(NULL, c("x1", "x2")))
  alpha <- sin(seq_len(n) / 50)
  d <- data.frame(node = seq_len(n), X)
  net <- network_laplacian(grid_edges(side), nodes = seq_len(n))
  for (family in c("gaussian", "binomial")) {
    eta <- alpha + drop(X %*% c(0.5, -0.3))
    d$y <- if (family == "gaussian") eta + stats::rnorm(n) else stats::rbinom(n, 1, stats::plogis(eta))
    fit <- function(...) {
      lomvara(y ~ x1 + x2, data = d, network = net, node = "node", family = family,
              control = lomvara_control(...))
    }
    exact <- fit()
    est <- fit(df_factor_max = 0)
    expect_lt(max(abs(est$df[1:3] / exact$df[1:3] - 1)), 0.01)
    expect_lt(max(abs(est$df / exact$df - 1)), 0.05)
    # the fit says which are estimates, and from how many probes
    expect_identical(exact$df_probes, rep(0L, length(exact$lambda)))
    expect_true(all(est$df_probes >= 1L & est$df_probes <= 20L))
    expect_identical(est$df_probes[1:3], rep(20L, 3))
    expect_false(any(grepl("random probes", capture.output(print(exact)))))
    expect_match(capture.output(print(est)), "^Df estimated from random probes \\(", all = FALSE)
    if (family == "gaussian") {
      cv <- cv_lomvara(y ~ x1 + x2, data = d, network = net, node = "node", nfolds = 3,
                       lambda = est$lambda[c(1, 25)], control = lomvara_control(df_factor_max = 0))
      expect_match(capture.output(print(cv)),
                   "^Df estimated from random probes \\(see \\$lomvara.fit\\$df_probes", all = FALSE)
    }
  }
  # a path with exact values among the estimates (a failed lambda's NA among
  # them) says how many are estimates
  mixed <- est
  mixed$df_probes[1:2] <- c(0L, NA)
  expect_match(capture.output(print(mixed)),
               sprintf("^Df estimated from random probes at %d of the %d lambdas",
                       length(est$lambda) - 2L, length(est$lambda)), all = FALSE)
  # without degrees of freedom: no count and no note
  small <- lomvara(y ~ x1 + x2, data = d, network = net, node = "node", lambda = c(100, 0.01),
                   control = lomvara_control(df = FALSE))
  expect_identical(small$df_probes, rep(NA_integer_, 2))
  expect_false(any(grepl("random probes", capture.output(print(small)))))
})

test_that("a binomial path's probe estimate of the degrees of freedom is the one at its fits", {
  # each lambda's estimate along the path against a fit started at the
  # path's own coefficients, whose one step's system is at the fit's own
  # working weights; the same probes (the seed) in both
  set.seed(5)
  n <- 600
  L <- as_dgc(path_laplacian(n) + random_laplacian(n, 3 / n, weighted = FALSE))
  X <- matrix(stats::rnorm(2 * n), n)
  y <- stats::rbinom(n, 1, stats::plogis(X[, 1] + sin(seq_len(n) / 40)))
  lam <- c(8, 2, 0.5, 0.1)
  paths <- lapply(c(cholesky = "cholesky", cg = "cg"), function(solver) {
    ctrl <- list(df = TRUE, df_factor_max = 0, df_exact_max = 0, solver = solver)
    path <- engine_path("binomial", X, L, y, lam, control = ctrl)
    expect_true(all(path$status == 0L))
    expect_true(all(path$iterations > 1L))
    at_fit <- vapply(seq_along(lam), function(k) {
      engine_path("binomial", X, L, y, lam[k], theta_init = c(path$alpha[, k], path$beta[, k]),
                  control = ctrl)$df
    }, numeric(1))
    expect_equal(path$df, at_fit, tolerance = 1e-6)
    path
  })
  # the conjugate gradient sums each probe's form only as far as it needs:
  # the estimate of the factorised system's exact forms to about 1e-6
  expect_equal(paths$cg$df, paths$cholesky$df, tolerance = 1e-6)
  # through the factor: the exact trace at each fit's own working weights
  exact <- engine_path("binomial", X, L, y, lam, control = list(df = TRUE))
  expect_equal(exact$alpha, paths$cholesky$alpha, tolerance = 1e-10)
  for (k in seq_along(lam)) {
    mu <- stats::plogis(exact$alpha[, k] + drop(X %*% exact$beta[, k]))
    expect_equal(exact$df[k], lomvara:::effective_df(diag(mu * (1 - mu)), X, as.matrix(L), lam[k]),
                 tolerance = 1e-9, info = k)
  }
})

test_that("the degrees of freedom through the factor are those of unit solves for every family", {
  # several observations on most nodes, two nodes without any, weights,
  # offsets, a ridge on one observed node and the empty ones (which lambda =
  # 0 leaves untied otherwise); a path down to lambda = 0
  d <- mapped_fixture()
  set.seed(4)
  mu <- exp(d$eta + d$offset)
  ys <- list(gaussian = d$y, binomial = stats::rbinom(length(mu), 1, mu / (1 + mu)),
             poisson = stats::rpois(length(mu), mu),
             cox = cbind(round(stats::rexp(length(mu), mu), 1) + 0.1,
                         stats::rbinom(length(mu), 1, 0.8)))
  L <- as_dgc(d$L)
  ridge <- replace(numeric(d$m), c(3, 4, 9), 0.5)
  lam <- c(20, 2, 0.2, 0)
  for (fam in names(ys)) {
    run <- function(...) {
      engine_path(fam, d$X, L, ys[[fam]], if (fam == "cox") lam[1:3] else lam,
                  weights = d$w, offset = d$offset, node = d$node,
                  ridge = if (fam == "cox") replace(ridge, 1, 1) else ridge,
                  control = list(df = TRUE, tol = 1e-12, ...))
    }
    by_factor <- run()
    unit <- run(df_factor_max = 0, df_exact_max = 1e6)
    # (at lambda = 0 a binomial or poisson node whose responses are all 0 runs off)
    expect_true(all(by_factor$status[1:3] == 0L), info = fam)
    expect_equal(by_factor$df, unit$df, tolerance = 1e-9, info = fam)
    expect_true(all(diff(by_factor$df) > 0), info = fam)
  }
})

test_that("Cox runs resumed from where they stopped reach the same fit as one run", {
  # a run keeps its preconditioner from step to step, a resumed run sets up
  # its own: the steps differ, the fit may not (the common level is held by
  # a ridge, so that the fit is unique)
  pr <- sparse_fixture(n = 40)
  Ls <- as_dgc(pr$L)
  y <- cbind(pr$time, pr$delta)
  ridge <- c(1, numeric(39))
  ctrl <- list(tol = 0, solver = "cholesky", max_iter = 5)
  th <- rep(0, 42)
  for (r in 1:3) {
    f <- engine_path("cox", pr$X, Ls, y, 0.5, ridge = ridge, theta_init = th, control = ctrl)
    expect_identical(f$iterations, 5L)
    expect_identical(f$status, 1L)
    th <- c(f$alpha, f$beta)
  }
  once <- engine_path("cox", pr$X, Ls, y, 0.5, ridge = ridge,
                      control = utils::modifyList(ctrl, list(max_iter = 15)))
  expect_equal(th, c(once$alpha, once$beta), tolerance = 1e-10)
})

test_that("a Cox path gives the fits of its lambdas one at a time, with or without df", {
  # along a path the preconditioner of one lambda serves the next ones, and
  # the degrees of freedom use the same system between two fits
  pr <- sparse_fixture(n = 300)
  Ls <- as_dgc(pr$L)
  y <- cbind(pr$time, pr$delta)
  ridge <- c(1, numeric(299))
  lam <- exp(seq(log(50), log(0.05), length.out = 12))
  for (solver in c("cholesky", "cg")) {
    ctrl <- list(tol = 1e-12, solver = solver, max_iter = 200)
    path <- engine_path("cox", pr$X, Ls, y, lam, ridge = ridge, control = ctrl)
    expect_true(all(path$status == 0L))
    with_df <- engine_path("cox", pr$X, Ls, y, lam, ridge = ridge,
                           control = utils::modifyList(ctrl, list(df = TRUE)))
    expect_equal(with_df$alpha, path$alpha, tolerance = 1e-8)
    expect_true(all(is.finite(with_df$df)))
    th <- rep(0, 302)
    for (k in seq_along(lam)) {
      one <- engine_path("cox", pr$X, Ls, y, lam[k], ridge = ridge, theta_init = th, control = ctrl)
      expect_equal(c(one$alpha, one$beta), c(path$alpha[, k], path$beta[, k]), tolerance = 1e-8)
      th <- c(one$alpha, one$beta)
    }
  }
})

test_that("control$solver reaches the sparse engine and is checked", {
  fits <- lapply(c("cholesky", "cg"), function(solver) {
    lomvara(case ~ x1, data = karate_sim, network = karate, node = "node", family = "binomial",
            lambda = c(1, 0.1), engine = "sparse", control = lomvara_control(solver = solver))
  })
  expect_equal(coef(fits[[2]]), coef(fits[[1]]), tolerance = 1e-6)
  expect_identical(fits[[1]]$control$solver, "cholesky")
  expect_identical(lomvara_control()$solver, "auto")
  for (bad in list("lu", c("cg", "cholesky"), 1, NA)) {
    expect_error(lomvara_control(solver = bad), "^`solver` must be one of")
  }
  expect_error(lomvara(y ~ x1, data = karate_sim, network = karate, node = "node",
                       control = list(solver = "qr")), "^`solver`")
})

test_that("cross-validation on the sparse engine matches the dense engine", {
  s <- hidden_setup()
  cvs <- lapply(c("dense", "sparse"), function(engine) {
    cv_lomvara(y ~ x1 + x2, data = s$d, network = s$net, node = "node", lambda = c(3, 1, 0.3),
               engine = engine, foldid = rep(1:3, length.out = nrow(s$d)))
  })
  expect_equal(cvs[[2]]$cvm, cvs[[1]]$cvm, tolerance = 1e-10)
  expect_equal(cvs[[2]]$fit.preval, cvs[[1]]$fit.preval, tolerance = 1e-10)
})

test_that("a network too large for any n x n matrix is fitted end to end", {
  # 70,000 nodes: one dense n x n matrix would need 39 GB, and the dense
  # engine cannot take n above 65535 at all
  n <- 70000
  set.seed(5)
  L <- Matrix::bandSparse(n, k = 0:1, diagonals = list(c(1, rep(2, n - 2), 1), rep(-1, n - 1)),
                          symmetric = TRUE)
  dimnames(L) <- list(as.character(seq_len(n)), as.character(seq_len(n)))
  obs <- sort(sample.int(n, n - 500))
  x <- stats::rnorm(length(obs))
  eta <- sin(obs / 2000) + 0.5 * x
  y <- list(gaussian = eta + stats::rnorm(length(obs)),
            binomial = stats::rbinom(length(obs), 1, stats::plogis(eta)),
            cox = cbind(stats::rexp(length(obs), exp(eta)), stats::rbinom(length(obs), 1, 0.8)))
  for (fam in names(y)) {
    f <- lomvara(cbind(x = x), y[[fam]], network = L, node = as.character(obs), family = fam,
                 lambda = 1e4, control = lomvara_control(max_iter = if (fam == "cox") 300))
    expect_identical(f$engine, "sparse", info = fam)
    expect_identical(dim(f$alpha), c(as.integer(n), 1L), info = fam)
    expect_true(all(is.finite(f$alpha)), info = fam)
    expect_true(f$converged, info = fam)
    expect_gt(f$df, 2)
    expect_lt(f$df, 2000)
    expect_equal(unname(f$beta[1, 1]), 0.5, tolerance = 0.3, info = fam)
  }
})

test_that("the dense path is guarded before its first n x n matrix, the sparse path needs no guard", {
  old <- options(lomvara.max_dense_bytes = 1e6)
  on.exit(options(old), add = TRUE)
  s <- hidden_setup()
  big <- rbind(s$net, data.frame(from = 36L + 0:199, to = 37L + 0:199))  # a long tail without data
  d <- rbind(s$d, data.frame(node = 37:236, x1 = 0, x2 = 0, y = stats::rnorm(200), case = 0,
                             time = 1, status = 0, alpha = 0))
  expect_error(lomvara(y ~ x1, data = d, network = big, node = "node", lambda = 1, engine = "dense"),
               class = "lomvara_memory_error")
  f <- lomvara(y ~ x1, data = d, network = big, node = "node", lambda = 1, engine = "sparse")
  expect_identical(f$engine, "sparse")
})

test_that("lomvara() keeps the latest factorised network's analysis for the next call on it", {
  kept <- lomvara:::factorised_network
  forget <- lomvara:::forget_analysis
  forget()
  on.exit(forget())
  set.seed(12)
  n <- 60
  A <- Matrix::Matrix(connected_laplacian(n, prob = 0.08), sparse = TRUE)
  # the same size and number of entries, another pattern
  o <- sample(n)
  B <- A[o, o]
  X <- matrix(rnorm(2 * n), n, 2, dimnames = list(NULL, c("x1", "x2")))
  y <- drop(X %*% c(1, -1)) + rnorm(n)
  fit <- function(L, solver = "cholesky", keep = TRUE) {
    lomvara(X, y, network = L, node = seq_len(n), lambda = c(4, 0.5), engine = "sparse",
            control = lomvara_control(solver = solver, keep_analysis = keep))[c("alpha", "beta", "df")]
  }
  first <- fit(A)
  ptr <- kept$analysis
  expect_identical(typeof(ptr), "externalptr")
  # the next call on A takes it (the same analysis, not a new one) and
  # gives the same numbers
  expect_identical(fit(A), first)
  expect_identical(kept$analysis, ptr)
  # a fit by the conjugate gradient leaves it; another network replaces it,
  # with the numbers of a session that never saw A
  fit(A, solver = "cg")
  expect_identical(kept$analysis, ptr)
  after_A <- fit(B)
  expect_false(identical(kept$analysis, ptr))
  forget()
  expect_identical(after_A, fit(B))
  # keep_analysis = FALSE drops what was kept and keeps nothing
  expect_identical(typeof(kept$analysis), "externalptr")
  expect_identical(fit(B, keep = FALSE), after_A)
  expect_null(kept$analysis)
})
