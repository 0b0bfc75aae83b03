# Cox standard errors: the exact Hessian of the partial likelihood with
# Efron's or Breslow's ties, checked against second differences of a log
# partial likelihood written out from its definition, against coxph's
# variance where the intercepts are equal, and the large-problem path
# against the dense computation.

# Weighted log partial likelihood, one event time at a time (coxph's
# weighting: each of the d terms of a time carries the mean event weight).
naive_partial <- function(eta, y, w, strata, ties) {
  ll <- 0
  for (s in unique(strata)) {
    for (t in unique(y[strata == s & y[, 3] == 1 & w > 0, 2])) {
      E <- which(strata == s & y[, 3] == 1 & w > 0 & y[, 2] == t)
      R <- which(strata == s & y[, 1] < t & y[, 2] >= t)
      r <- w * exp(eta)
      d <- length(E)
      ll <- ll + sum(w[E] * eta[E])
      for (k in seq_len(d) - 1) {
        ck <- if (ties == "efron") 1 - k / d else 1
        ll <- ll - sum(w[E]) / d * log(sum(r[R]) - (1 - ck) * sum(r[E]))
      }
    }
  }
  ll
}

# Second differences of f at x: the negative Hessian.
numeric_neg_hessian <- function(f, x, h = 1e-3) {
  n <- length(x)
  H <- matrix(0, n, n)
  f0 <- f(x)
  for (a in seq_len(n)) {
    for (b in a:n) {
      ea <- replace(numeric(n), a, h)
      eb <- replace(numeric(n), b, h)
      H[a, b] <- H[b, a] <- -(f(x + ea + eb) - f(x + ea - eb) - f(x - ea + eb) + f(x - ea - eb)) /
        (4 * h^2)
    }
  }
  H
}

# Tied times, weights, strata and (start, stop] data in one small table.
cox_tie_fixture <- function(n = 24, seed = 7) {
  set.seed(seed)
  stop <- round(runif(n, 1, 4))                      # few distinct times: many ties
  start <- ifelse(seq_len(n) %% 3 == 0, stop - 1.5, -1)
  list(y = cbind(start = -Inf, stop = stop, status = rbinom(n, 1, 0.7)),
       counting = cbind(start = start, stop = stop, status = rbinom(n, 1, 0.7)),
       w = round(runif(n, 0.5, 2), 1), strata = rep(1:2, length.out = n),
       eta = rnorm(n, sd = 0.7))
}

test_that("the dense Cox Hessian is the second derivative of the partial likelihood, ties either way", {
  fx <- cox_tie_fixture()
  n <- length(fx$eta)
  cases <- list(
    list("right-censored", fx$y, rep(1, n), rep(1L, n)),
    list("weights", fx$y, fx$w, rep(1L, n)),
    list("strata and weights", fx$y, fx$w, fx$strata),
    list("counting process, strata, weights", fx$counting, fx$w, fx$strata)
  )
  for (cs in cases) {
    for (ties in c("efron", "breslow")) {
      info <- paste(cs[[1]], ties)
      resp <- list(y = cs[[2]], weights = cs[[3]], strata = cs[[4]], ties = ties)
      f <- function(e) naive_partial(e, cs[[2]], cs[[3]], cs[[4]], ties)
      W <- lomvara:::cox_hessian(fx$eta, resp)
      expect_equal(W, numeric_neg_hessian(f, fx$eta), tolerance = 1e-6, info = info)
      # the compiled products of the large problems are those of the same matrix
      fam <- lomvara:::lomvara_family("cox")
      resp$counting <- any(is.finite(cs[[2]][, 1]))
      resp$stratified <- length(unique(cs[[4]])) > 1L
      V <- cbind(sin(seq_len(n)), cos(3 * seq_len(n)))
      expect_equal(fam$hessian_times(fx$eta, fam$engine_y(resp), resp, V), W %*% V,
                   tolerance = 1e-10, info = info)
      # and so is the penalised Hessian's D'WD, formed from its factor on a design
      nk <- rep(c(3L, 1L, 2L, 5L), length.out = n)           # node 4 without rows
      X <- cbind(seq_len(n) / n, cos(seq_len(n)))
      D <- cbind(diag(5)[nk, ], X)
      fac <- fam$hessian_factors(fx$eta, resp, nk, 5L, X)
      expect_equal(crossprod(D, fac$diag * D) - tcrossprod(fac$U), crossprod(D, W %*% D),
                   tolerance = 1e-10, info = info)
      # the reference itself is coxph's log partial likelihood at the offset
      sv <- if (all(is.infinite(cs[[2]][, 1]))) survival::Surv(cs[[2]][, 2], cs[[2]][, 3])
            else survival::Surv(cs[[2]][, 1], cs[[2]][, 2], cs[[2]][, 3])
      st <- cs[[4]]
      strata <- survival::strata
      ref <- if (length(unique(st)) > 1L) {
        survival::coxph(sv ~ offset(fx$eta) + strata(st), weights = cs[[3]], ties = ties)
      } else survival::coxph(sv ~ offset(fx$eta), weights = cs[[3]], ties = ties)
      expect_equal(f(fx$eta), ref$loglik[1], tolerance = 1e-10, info = info)
      # the Efron Hessian is not Breslow's where events tie
      if (ties == "efron") {
        Wb <- lomvara:::cox_hessian(fx$eta, replace(resp, "ties", list("breslow")))
        expect_gt(max(abs(W - Wb)), 1e-3)
      }
    }
  }
})

test_that("Cox covariances with Efron's ties are coxph's where the intercepts are equal", {
  set.seed(3)
  d <- data.frame(node = rep(1:34, length.out = 60), x = rnorm(60), z = rnorm(60),
                  w = round(runif(60, 0.5, 2), 1), g = rep(1:2, 30))
  d$time <- round(rexp(60, exp(0.5 * d$x)), 1) + 0.1    # tied event times
  d$status <- rbinom(60, 1, 0.8)
  stopifnot(anyDuplicated(d$time[d$status == 1]) > 0)
  strata <- survival::strata
  for (form in c("x + z", "x + z + strata(g)")) {
    f <- stats::as.formula(paste("survival::Surv(time, status) ~", form))
    fe <- lomvara(f, data = d, network = karate, node = "node", family = "cox", lambda = 1e8,
                  weights = w, ties = "efron")
    # the model-based variance (coxph's default with weights that are not counts is the robust one)
    ref <- survival::coxph(f, data = d, weights = w, ties = "efron", robust = FALSE)
    expect_equal(unname(vcov(fe)), unname(vcov(ref)), tolerance = 1e-5, info = form)
    expect_equal(unname(summary(fe)$coefficients[, 2]), unname(sqrt(diag(vcov(ref)))),
                 tolerance = 1e-5, info = form)
  }
})

test_that("Cox vcov, intercept sds and predict(se.fit) with Efron's ties are those of the exact penalised Hessian", {
  set.seed(11)
  d <- data.frame(node = rep(1:34, length.out = 70), x = rnorm(70))
  d$time <- round(rexp(70, exp(0.4 * d$x + 0.5 * (d$node %% 3 == 0))), 1) + 0.1
  d$status <- rbinom(70, 1, 0.85)
  lam <- 2
  fit <- lomvara(survival::Surv(time, status) ~ x, data = d, network = karate, node = "node",
                 family = "cox", lambda = lam, ties = "efron")
  L <- karate_laplacian()
  m <- nrow(L)
  Z <- diag(m)[d$node, ]
  y <- cbind(-Inf, d$time, d$status)
  theta <- c(fit$alpha[, 1], fit$beta[, 1])
  pen_loglik <- function(th) {
    a <- th[seq_len(m)]
    naive_partial(drop(Z %*% a) + d$x * th[m + 1], y, rep(1, 70), rep(1, 70), "efron") -
      lam / 2 * sum(a * (L %*% a))
  }
  H <- numeric_neg_hessian(pen_loglik, theta)
  # the level of the intercepts is not identified: centre over the observed nodes
  # (H + u u')^-1, u the null direction of the level, is a generalised inverse
  u <- c(rep(1, m), 0)
  C <- diag(m + 1) - outer(u, u / m)
  V <- C %*% solve(H + outer(u, u)) %*% t(C)
  expect_equal(unname(vcov(fit)[1, 1]), V[m + 1, m + 1], tolerance = 1e-5)
  expect_equal(summary(fit)$intercepts$sd, sqrt(diag(V)[seq_len(m)]), tolerance = 1e-5)
  G <- cbind(Z, d$x)
  se <- predict(fit, se.fit = TRUE)$se.fit
  expect_equal(unname(se), sqrt(rowSums((G %*% V) * G)), tolerance = 1e-5)
})

# Laplacian of a rows x cols grid, nodes named by number.
grid_network <- function(rows, cols) {
  n <- rows * cols
  v <- matrix(seq_len(n), rows, cols)
  i <- c(v[-rows, ], v[, -cols])
  j <- c(v[-1, ], v[, -1])
  A <- Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = 1, dims = c(n, n))
  L <- methods::as(Matrix::Diagonal(n, Matrix::rowSums(A)) - A, "generalMatrix")
  dimnames(L) <- list(as.character(seq_len(n)), as.character(seq_len(n)))
  L
}

test_that("beyond the dense limit, Cox standard errors agree with the dense exact computation", {
  L <- grid_network(20, 25)
  set.seed(5)
  n <- 900
  d <- data.frame(node = as.character(c(1:500, sample(500, n - 500, replace = TRUE))),
                  x = rnorm(n), z = rnorm(n), w = round(runif(n, 0.5, 2), 1), g = rep(1:2, n / 2))
  d$time <- round(rexp(n, exp(0.5 * d$x + (as.integer(d$node) %% 25 > 12))), 1) + 0.1
  d$status <- rbinom(n, 1, 0.8)
  form <- survival::Surv(time, status) ~ x + z + strata(g)
  dense <- lomvara(form, data = d, network = L, node = "node", family = "cox", lambda = 3,
                   weights = w)
  large <- lomvara(form, data = d, network = L, node = "node", family = "cox", lambda = 3,
                   weights = w, control = lomvara_control(dense_hessian_max = 200))
  expect_equal(vcov(large), vcov(dense), tolerance = 1e-8)
  expect_equal(vcov(large, freq = TRUE), vcov(dense, freq = TRUE), tolerance = 1e-8)
  expect_equal(confint(large), confint(dense), tolerance = 1e-8)
  # a new node linked to two members: its variance is exact (solves, no probes)
  newl <- data.frame(from = 501, to = c(1, 2))
  nd <- data.frame(x = 0.5, z = -1, g = 1)
  expect_equal(predict(large, newdata = nd, node = "501", newlinks = newl, se.fit = TRUE)$se.fit,
               predict(dense, newdata = nd, node = "501", newlinks = newl, se.fit = TRUE)$se.fit,
               tolerance = 1e-8)
  # the intercepts' sds are probe estimates within their stated standard errors
  a <- summary(large)$intercepts
  b <- summary(dense)$intercepts
  expect_identical(attr(a, "sd_method"), "estimate")
  expect_identical(attr(b, "sd_method"), "exact")
  se <- attr(a, "sd_se")
  expect_lt(max(se / a$sd), 0.02)
  expect_lt(max(abs(a$sd - b$sd) / se), 5)
  expect_gt(mean(abs(a$sd - b$sd) <= 2 * se), 0.85)
  expect_equal(summary(large)$edf, summary(dense)$edf, tolerance = 0.005)
  expect_error(lomvara(form, data = d, network = L, node = "node", family = "cox",
                       lambda = "REML", weights = w,
                       control = lomvara_control(dense_hessian_max = 200)),
               "`lambda` = \"REML\" needs the dense Hessian")
})

test_that("with tied event times, Breslow fits give mgcv's cox.ph (Peto-Breslow ties) covariances and REML lambda", {
  skip_if_not_installed("mgcv")
  L <- karate_laplacian()
  d <- karate_sim
  d$time <- round(d$time / 2) * 2 + 1                    # 13 of the 21 events tied
  d$f <- factor(d$node, levels = rownames(L))
  form <- time ~ x1 + s(f, bs = "mrf", xt = list(penalty = L))
  ctrl <- mgcv::gam.control(scalePenalty = FALSE, epsilon = 1e-12)
  fb <- lomvara(survival::Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                family = "cox", lambda = 0.5, ties = "breslow")
  ref <- mgcv::gam(form, weights = status, family = mgcv::cox.ph(), data = d, sp = 0.5,
                   drop.unused.levels = FALSE, control = ctrl)
  expect_equal(unname(vcov(fb)[1, 1]), ref$Vp[1, 1], tolerance = 1e-6)
  expect_equal(unname(vcov(fb, freq = TRUE)[1, 1]), ref$Ve[1, 1], tolerance = 1e-6)
  # Efron's partial likelihood is another model there
  fe <- update(fb, ties = "efron")
  expect_gt(abs(vcov(fe)[1, 1] / ref$Vp[1, 1] - 1), 1e-3)
  rb <- lomvara(survival::Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                family = "cox", lambda = "REML", ties = "breslow")
  rref <- mgcv::gam(form, weights = status, family = mgcv::cox.ph(), data = d, method = "REML",
                    drop.unused.levels = FALSE, control = ctrl)
  expect_equal(rb$lambda, unname(rref$sp), tolerance = 1e-4)
})
