# lambda = "REML", "ML" and "GCV" against mgcv's smoothing parameter.

test_that("REML, ML and GCV choose mgcv's sp with several rows per node, every family", {
  skip_if_not_installed("mgcv")
  r <- repeated_fixture()
  L <- karate_laplacian()
  r$f <- factor(r$node, levels = rownames(L))
  cases <- list(
    gaussian = list(y ~ x, stats::gaussian()),
    binomial = list(cbind(succ, trials - succ) ~ x, stats::binomial()),
    poisson = list(count ~ x + offset(log(e)), stats::poisson())
  )
  for (fam in names(cases)) {
    form <- stats::update(cases[[fam]][[1]], . ~ . + s(f, bs = "mrf", xt = list(penalty = L)))
    for (meth in c("REML", "ML", "GCV")) {
      info <- paste(fam, meth)
      ours <- lomvara(cases[[fam]][[1]], data = r, network = karate, node = "node", family = fam,
                      lambda = meth)
      ref <- mgcv::gam(form, data = r, family = cases[[fam]][[2]],
                       method = if (meth == "GCV") "GCV.Cp" else meth, drop.unused.levels = FALSE,
                       control = mgcv::gam.control(scalePenalty = FALSE, epsilon = 1e-12))
      expect_equal(ours$lambda, unname(ref$sp), tolerance = 1e-4, info = info)
      expect_identical(ours$lambda.method, meth)
      expect_length(ours$lambda, 1L)
      if (meth == "GCV") expect_equal(ours$criterion, unname(ref$gcv.ubre), tolerance = 1e-6, info = info)
    }
  }
})

test_that("Cox REML chooses mgcv's cox.ph sp", {
  skip_if_not_installed("mgcv")
  L <- karate_laplacian()
  d <- karate_sim
  d$f <- factor(d$node, levels = rownames(L))
  fc <- lomvara(survival::Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                family = "cox", lambda = "REML")
  ref <- mgcv::gam(time ~ x1 + s(f, bs = "mrf", xt = list(penalty = L)), weights = status,
                   family = mgcv::cox.ph(), data = d, method = "REML", drop.unused.levels = FALSE,
                   control = mgcv::gam.control(scalePenalty = FALSE, epsilon = 1e-12))
  expect_equal(fc$lambda, unname(ref$sp), tolerance = 1e-4)
})

test_that("Cox ML is the Laplace approximation with the covariates and the constrained level fixed", {
  L <- karate_laplacian()
  m <- nrow(L)
  d <- karate_sim
  d$time <- round(d$time, 1) + 0.1                        # Efron's ties
  d$node <- as.character(d$node)
  form <- survival::Surv(time, status) ~ x1
  fit <- lomvara(form, data = d, network = karate, node = "node", family = "cox", lambda = "ML")
  expect_identical(fit$lambda.method, "ML")
  Z <- diag(m)[match(d$node, rownames(L)), ]
  Q <- qr.Q(qr(colSums(Z)), complete = TRUE)[, -1]        # intercepts summing to zero over rows
  resp <- list(y = cbind(-Inf, d$time, d$status), weights = rep(1, nrow(d)),
               strata = rep(1L, nrow(d)), ties = "efron")
  criterion <- function(lam) {
    f <- lomvara(form, data = d, network = karate, node = "node", family = "cox", lambda = lam)
    a <- f$alpha[, 1]
    eta <- f$linear.predictors[, 1]
    ll <- survival::coxph(survival::Surv(d$time, d$status) ~ offset(eta), ties = "efron")$loglik[1]
    Haa <- crossprod(Z, lomvara:::cox_hessian(eta, resp) %*% Z) + lam * L
    ev <- eigen(lam * L, symmetric = TRUE, only.values = TRUE)$values[seq_len(m - 1)]
    (-2 * ll + lam * sum(a * (L %*% a))) / 2 +
      (determinant(crossprod(Q, Haa %*% Q))$modulus - sum(log(ev))) / 2
  }
  expect_equal(as.numeric(fit$criterion), as.numeric(criterion(fit$lambda)), tolerance = 1e-6)
  expect_lt(as.numeric(fit$criterion), as.numeric(criterion(fit$lambda * 1.5)))
  expect_lt(as.numeric(fit$criterion), as.numeric(criterion(fit$lambda / 1.5)))
})

test_that("REML and ML on the Columbus crime data with its district polygons equal mgcv's", {
  skip_if_not_installed("mgcv")
  env <- new.env()
  utils::data("columb", "columb.polys", package = "mgcv", envir = env)
  columb <- env$columb
  sm <- mgcv::smoothCon(mgcv::s(district, bs = "mrf", xt = list(polys = env$columb.polys)),
                        data = columb, absorb.cons = FALSE, scale.penalty = FALSE)[[1]]
  P <- sm$S[[1]]
  dimnames(P) <- list(levels(columb$district), levels(columb$district))
  # one row per district: more coefficients than rows for gam(), so the
  # mixed-model form (which scales the penalty by S.scale) is the reference
  for (meth in c("REML", "ML")) {
    ours <- lomvara(crime ~ income + home.value, data = columb, network = P, node = "district",
                    lambda = meth)
    ref <- mgcv::gamm(crime ~ income + home.value + s(district, bs = "mrf", xt = list(penalty = P)),
                      data = columb, method = meth)
    expect_equal(ours$lambda, unname(ref$gam$sp / ref$gam$smooth[[1]]$S.scale), tolerance = 1e-4,
                 info = meth)
  }
})

test_that("the chosen fit is the ordinary fit at the chosen lambda and the criterion is minimal there", {
  r <- repeated_fixture()
  ours <- lomvara(y ~ x, data = r, network = karate, node = "node", lambda = "REML")
  again <- lomvara(y ~ x, data = r, network = karate, node = "node", lambda = ours$lambda)
  expect_equal(coef(ours), coef(again), tolerance = 1e-10)
  expect_null(again$lambda.method)
  prob <- lomvara:::problem_of_fit(ours)
  setup <- lomvara:::inference_setup(prob, ours$control)
  ps <- lomvara:::penalty_structure(setup)
  crit <- function(lam) {
    f <- lomvara:::newton_fit(setup, lam, numeric(setup$m + 1), ours$control)
    lomvara:::smoothing_criterion("REML", f$sys, f$theta, setup, ps)
  }
  expect_equal(crit(ours$lambda), ours$criterion, tolerance = 1e-10)
  expect_true(all(vapply(ours$lambda * c(0.98, 1.02), crit, 0) > ours$criterion))
  expect_output(print(summary(ours)), "chosen by REML")
})

test_that("the gaussian REML criterion is the exact restricted likelihood of a dense computation", {
  # y = Z a + X b + e, a ~ N(0, phi (lambda L)^-), e ~ N(0, phi / w), flat prior on b and the level
  r <- repeated_fixture()
  fit <- lomvara(y ~ x, data = r, network = karate, node = "node", weights = w, lambda = 2)
  prob <- lomvara:::problem_of_fit(fit)
  setup <- lomvara:::inference_setup(prob, fit$control)
  ps <- lomvara:::penalty_structure(setup)
  f <- lomvara:::newton_fit(setup, 2, numeric(setup$m + 1), fit$control)
  ours <- lomvara:::smoothing_criterion("REML", f$sys, f$theta, setup, ps)
  # dense: restricted log-likelihood with the scale at its REML estimate
  Lk <- as.matrix(setup$Lk)
  m <- setup$m
  Z <- outer(setup$nk, seq_len(m), "==") + 0
  D <- cbind(Z, r$x)
  S <- matrix(0, m + 1, m + 1)
  S[1:m, 1:m] <- 2 * Lk
  H <- crossprod(D, r$w * D) + S
  th <- solve(H, crossprod(D, r$w * r$y))
  Dp <- sum(r$w * (r$y - D %*% th)^2) + sum(th * (S %*% th))
  Mp <- 2
  n <- nrow(r)
  ev <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
  ldS <- sum(log(ev[ev > 1e-9 * max(ev)]))
  phi <- Dp / (n - Mp)
  dense <- Dp / (2 * phi) + (n - Mp) / 2 * log(2 * pi * phi) +
    0.5 * (determinant(H)$modulus - ldS) - 0.5 * sum(log(r$w))
  expect_equal(ours, as.numeric(dense), tolerance = 1e-10)
})

test_that("a criterion without an interior optimum is reported, not returned as chosen", {
  # intercepts that follow the network exactly: REML drives lambda to infinity
  set.seed(2)
  d <- data.frame(node = rep(1:34, 3), x = rnorm(102))
  d$y <- 0.3 * d$x + rnorm(102, sd = 0.01)
  expect_error(lomvara(y ~ x, data = d, network = karate, node = "node", lambda = "REML"),
               "towards large lambda.*no interior optimum")
  expect_error(lomvara(y ~ x, data = d, network = karate, node = "node", lambda = "AIC"),
               "`lambda` must be numeric or one of")
})

test_that("with one row per node ML runs to free intercepts, which is reported; REML has mgcv's optimum", {
  skip_if_not_installed("mgcv")
  L <- karate_laplacian()
  d <- karate_sim
  d$f <- factor(d$node, levels = rownames(L))
  # mixed-model form: with one row per node gam() has more coefficients than rows
  ml <- mgcv::gamm(y ~ x1 + x2 + s(f, bs = "mrf", xt = list(penalty = L)), data = d, method = "ML")
  expect_lt(ml$gam$sp / ml$gam$smooth[[1]]$S.scale, 1e-8)   # mgcv's ML ends at its boundary
  expect_error(lomvara(y ~ x1 + x2, data = d, network = karate, node = "node", lambda = "ML"),
               "towards small lambda.*no interior optimum")
  reml <- mgcv::gamm(y ~ x1 + x2 + s(f, bs = "mrf", xt = list(penalty = L)), data = d,
                     method = "REML")
  ours <- lomvara(y ~ x1 + x2, data = d, network = karate, node = "node", lambda = "REML")
  expect_equal(ours$lambda, unname(reml$gam$sp / reml$gam$smooth[[1]]$S.scale), tolerance = 1e-4)
})

test_that("the search's sparse factor has the log-determinant and solves of the dense system, for every system it made", {
  set.seed(5)
  grid <- laplacian_of(outer(1:12, 1:12, function(i, j) abs(i - j) == 1 | abs(i - j) == 4) + 0)
  two_parts <- matrix(0, 15, 15)
  two_parts[1:8, 1:8] <- random_laplacian(8, 0.5)
  two_parts[9:14, 9:14] <- path_laplacian(6)          # node 15 has no link
  cases <- list(
    path = list(L = path_laplacian(10), d = c(0, 0, 1, rep(0, 7)), lambda = 0.7),
    grid = list(L = grid, d = stats::runif(12, 0, 2), lambda = 3),
    "two parts and a lone node" = list(L = two_parts, d = c(0.1, rep(0, 8), 2, rep(0, 4), 0.5),
                                       lambda = 50)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    n <- nrow(cs$L)
    setup <- list(Lk = methods::as(Matrix::Matrix(cs$L, sparse = TRUE), "symmetricMatrix"),
                  cache = new.env(parent = emptyenv()))
    A1 <- cs$lambda * cs$L + diag(cs$d)
    A2 <- 0.1 * cs$L + diag(cs$d + 1)
    B <- matrix(stats::rnorm(2 * n), n, 2)
    f1 <- lomvara:::factor_at(setup, cs$lambda, cs$d)
    expect_equal(f1$logdet, as.numeric(determinant(A1)$modulus), tolerance = 1e-12, info = nm)
    expect_equal(f1$solve(B), solve(A1, B), tolerance = 1e-10, info = nm)
    f2 <- lomvara:::factor_at(setup, 0.1, cs$d + 1)
    expect_equal(f2$logdet, as.numeric(determinant(A2)$modulus), tolerance = 1e-12, info = nm)
    # the older system is refactorised for its own solve, and the newer after it
    expect_equal(f1$solve(B[, 1]), solve(A1, B[, 1, drop = FALSE]), tolerance = 1e-10, info = nm)
    expect_equal(f2$solve(B), solve(A2, B), tolerance = 1e-10, info = nm)
    # columns solved a few at a time, over more than one block of them, are
    # each the column solved alone
    many <- matrix(stats::rnorm(70 * n), n, 70)
    alone <- vapply(seq_len(70), function(j) f2$solve(many[, j, drop = FALSE]), numeric(n))
    expect_identical(f2$solve(many), alone, info = nm)
  }
  # a part without weight is singular: refused, not factorised into rounding
  setup <- list(Lk = methods::as(Matrix::Matrix(two_parts, sparse = TRUE), "symmetricMatrix"),
                cache = new.env(parent = emptyenv()))
  good <- lomvara:::factor_at(setup, 1, rep(1, 15))
  expect_error(lomvara:::factor_at(setup, 1, c(1, rep(0, 13), 1)), "singular")
  # a failed factorisation leaves the earlier system's solve intact
  A <- two_parts + diag(15)
  expect_equal(good$solve(diag(15)), solve(A), tolerance = 1e-10)
  setup$cache$factor <- NULL
  expect_error(lomvara:::factor_at(setup, 1, c(1, rep(0, 13), 1)), "singular")
  expect_error(.Call(lomvara:::lomvara_sparse_factor_solve, setup$cache$factor, matrix(1, 15, 1)),
               "no factorisation")
  expect_error(.Call(lomvara:::lomvara_sparse_factor_set, setup$cache$factor, 1, rep(-1, 15)),
               "non-negative")
  expect_error(.Call(lomvara:::lomvara_sparse_factor_solve, new.env(), matrix(1, 15, 1)),
               "made by sparse_factor_new")
})

test_that("the penalty's log pseudo-determinant is that of the dense eigenvalues, with and without ridged parts", {
  # two connected parts and a lone node, every node with data
  A <- matrix(0, 9, 9)
  A[cbind(1:4, 2:5)] <- c(1, 2, 0.5, 1)
  A[cbind(c(6, 6), c(7, 8))] <- c(3, 1)
  L <- laplacian_of(A + t(A))
  dimnames(L) <- list(letters[1:9], letters[1:9])
  set.seed(3)
  d <- data.frame(node = rep(letters[1:9], 2), x = stats::rnorm(18))
  d$y <- d$x + stats::rnorm(18)
  fit <- lomvara(y ~ x, data = d, network = L, node = "node", lambda = 1, ridge = 0)
  setup <- lomvara:::inference_setup(lomvara:::problem_of_fit(fit), fit$control)
  expect_identical(setup$solver, "cholesky")
  ps <- lomvara:::penalty_structure(setup)
  Lk <- as.matrix(setup$Lk)
  comp <- lomvara:::problem_of_fit(fit)$comp[setup$kept]
  dense <- sum(vapply(unique(comp), function(k) {
    ev <- eigen(Lk[comp == k, comp == k, drop = FALSE], symmetric = TRUE, only.values = TRUE)$values
    sum(log(ev[ev > 1e-9]))
  }, 0))
  expect_equal(ps$const, dense, tolerance = 1e-12)
  expect_equal(ps$rank_free, 9 - 3)
  # the same through the reduced Laplacian that the other solvers use
  other <- setup
  other$solver <- "cg"
  expect_equal(lomvara:::penalty_structure(other)$const, dense, tolerance = 1e-12)
})

test_that("the bracketed Brent search finds the minimum to its tolerance, and stops at the rounding level of a noisy criterion", {
  calls <- 0
  smooth <- function(x) {
    calls <<- calls + 1
    cosh(x - 0.3) + 0.2 * (x - 0.3)^3
  }
  x0 <- c(-2, 0, 2.5)
  best <- lomvara:::bracketed_minimum(smooth, x0, vapply(x0, smooth, 0), tol = 1e-7)
  expect_lt(abs(best - 0.3), 1e-7)
  n_ours <- calls - 3
  calls <- 0
  opt <- stats::optimize(smooth, c(-2, 2.5), tol = 1e-7)
  expect_lte(n_ours, calls)
  # rounding noise of 1e-9 on a parabola: the values stop ordering points
  # within about 3e-5 of the minimum; without the rounding level the search
  # would spend its evaluations on the noise
  noisy <- function(x) {
    calls <<- calls + 1
    (x - 0.3)^2 + 1e-9 * sin(1e7 * x)
  }
  calls <- 0
  plain <- lomvara:::bracketed_minimum(noisy, x0, vapply(x0, noisy, 0), tol = 1e-10)
  n_plain <- calls
  calls <- 0
  resolved <- lomvara:::bracketed_minimum(noisy, x0, vapply(x0, noisy, 0), tol = 1e-10,
                                          resolution = function(x) 4e-9)
  expect_lt(abs(resolved - 0.3), 1e-4)
  expect_lt(calls, n_plain)
  expect_lt(abs(plain - 0.3), 1e-4)
})
