# Standard errors of the covariates, node intercepts and predictions, checked
# against mgcv's Vp and Ve at the same lambda, and against dense inverses.

mrf_reference <- function(form, data, family, lam, scale, L) {
  form <- stats::update(form, . ~ . + s(f, bs = "mrf", xt = list(penalty = L)))
  mgcv::gam(form, data = data, family = family, sp = lam, scale = scale,
            drop.unused.levels = FALSE,
            control = mgcv::gam.control(scalePenalty = FALSE, epsilon = 1e-12))
}

# mgcv's posterior sd of each node's linear predictor without covariates,
# through its lpmatrix (its coefficients carry a sum-to-zero constraint);
# `centre` removes the mean over the observed nodes (Cox).
mgcv_node_sds <- function(ref, L, covariates, centre = NULL) {
  nd <- data.frame(f = factor(rownames(L), levels = rownames(L)))
  for (v in covariates) nd[[v]] <- 0
  nd$e <- 1
  nd$time <- 1
  nd$status <- 1
  Xp <- mgcv::predict.gam(ref, nd, type = "lpmatrix")
  Xp[, covariates] <- 0
  if (!is.null(centre)) Xp <- sweep(Xp, 2L, colMeans(Xp[centre, , drop = FALSE]))
  sqrt(rowSums((Xp %*% ref$Vp) * Xp))
}

test_that("vcov, the intercepts' sds and the scale equal mgcv's at fixed lambda, several rows per node", {
  skip_if_not_installed("mgcv")
  r <- repeated_fixture()
  L <- karate_laplacian()
  r$f <- factor(r$node, levels = rownames(L))
  cases <- list(
    gaussian = list(y ~ x, stats::gaussian(), 0),
    binomial = list(cbind(succ, trials - succ) ~ x, stats::binomial(), 1),
    poisson = list(count ~ x + offset(log(e)), stats::poisson(), 1)
  )
  for (fam in names(cases)) {
    for (lam in c(0.3, 3)) {
      info <- paste(fam, lam)
      ours <- lomvara(cases[[fam]][[1]], data = r, network = karate, node = "node", family = fam,
                      weights = if (fam == "gaussian") w, lambda = lam)
      ref <- if (fam == "gaussian") {
        mgcv::gam(y ~ x + s(f, bs = "mrf", xt = list(penalty = L)), data = r, weights = w,
                  sp = lam, drop.unused.levels = FALSE,
                  control = mgcv::gam.control(scalePenalty = FALSE, epsilon = 1e-12))
      } else mrf_reference(cases[[fam]][[1]], r, cases[[fam]][[2]], lam, cases[[fam]][[3]], L)
      expect_equal(unname(vcov(ours)[1, 1]), ref$Vp[2, 2], tolerance = 1e-6, info = info)
      expect_equal(unname(vcov(ours, freq = TRUE)[1, 1]), ref$Ve[2, 2], tolerance = 1e-6, info = info)
      sm <- summary(ours)
      expect_equal(sm$intercepts$sd, unname(mgcv_node_sds(ref, L, "x")), tolerance = 1e-6, info = info)
      expect_identical(sm$intercepts$observed, rownames(L) %in% r$node)
      if (fam == "gaussian") {
        expect_equal(sm$scale, ref$sig2, tolerance = 1e-8, info = info)
        expect_equal(unname(sigma(ours)^2), ref$sig2, tolerance = 1e-8, info = info)
      }
    }
  }
})

test_that("Cox: the exact partial-likelihood Hessian with the common level projected out gives mgcv's cox.ph", {
  skip_if_not_installed("mgcv")
  L <- karate_laplacian()
  d <- karate_sim
  d$f <- factor(d$node, levels = rownames(L))
  lam <- 0.5
  fc <- lomvara(survival::Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                family = "cox", lambda = lam)
  ref <- mgcv::gam(time ~ x1 + s(f, bs = "mrf", xt = list(penalty = L)), weights = status,
                   family = mgcv::cox.ph(), data = d, sp = lam, drop.unused.levels = FALSE,
                   control = mgcv::gam.control(scalePenalty = FALSE, epsilon = 1e-12))
  expect_equal(unname(vcov(fc)[1, 1]), ref$Vp[1, 1], tolerance = 1e-6)
  expect_equal(unname(vcov(fc, freq = TRUE)[1, 1]), ref$Ve[1, 1], tolerance = 1e-6)
  obs <- rownames(L) %in% d$node
  expect_equal(summary(fc)$intercepts$sd,
               unname(mgcv_node_sds(ref, L, "x1", centre = which(obs))), tolerance = 1e-6)
})

test_that("the coefficient table, confint and vcov have the shapes and values of summary.glm", {
  fit <- lomvara(y ~ x1 + x2, data = karate_sim, network = karate, node = "node",
                 lambda = c(3, 1))
  tab <- summary(fit, s = 1)$coefficients
  expect_identical(colnames(tab), c("Estimate", "Std. Error", "t value", "Pr(>|t|)"))
  expect_identical(rownames(tab), c("x1", "x2"))
  V <- vcov(fit, s = 1)
  expect_identical(dimnames(V), list(c("x1", "x2"), c("x1", "x2")))
  expect_equal(tab[, "Std. Error"], sqrt(diag(V)))
  rdf <- sum(fit$weights > 0) - summary(fit, s = 1)$edf
  expect_equal(tab[, "Pr(>|t|)"], 2 * pt(-abs(tab[, "t value"]), rdf))
  ci <- confint(fit, "x2", level = 0.9, s = 1)
  expect_equal(unname(ci[1, ]), unname(tab["x2", 1] + c(-1, 1) * qt(0.95, rdf) * tab["x2", 2]))
  expect_identical(colnames(ci), c("5 %", "95 %"))
  fb <- lomvara(case ~ x1, data = karate_sim, network = karate, node = "node",
                family = "binomial", lambda = 1)
  expect_identical(colnames(summary(fb)$coefficients)[3:4], c("z value", "Pr(>|z|)"))
  expect_equal(unname(confint(fb)[1, ]),
               unname(coef(fb)["x1"] + c(-1, 1) * qnorm(0.975) * sqrt(vcov(fb)[1, 1])))
  expect_output(print(summary(fit, s = 1)), "Std. Error")
  expect_output(print(summary(fit, s = 1)), "Scale estimate")
  expect_error(vcov(fit), "`s` must be a single lambda")
  expect_error(vcov(fit, s = 2), "`s` must be lambda values of the fit")
  expect_error(confint(fit, "x3", s = 1), "`parm` names no covariate")
  expect_error(confint(fit, s = 1, level = 1), "`level`")
  expect_error(vcov(fit, s = 1, freq = NA), "`freq`")
  expect_error(sigma(fb), "no scale to estimate")
})

test_that("the Schur-complement sds equal a dense inverse of the penalised Hessian, with hidden and orphan nodes", {
  # a path 1-2-3-4-5 and an island 6-7; data on 1, 2, 4 (several rows), none on 3, 5, 6, 7
  edges <- data.frame(from = c(1, 2, 3, 4, 6), to = c(2, 3, 4, 5, 7), weight = c(1, 2, 1, 0.5, 1))
  set.seed(3)
  node <- c(1, 1, 2, 4, 4, 4, 2, 1)
  d <- data.frame(node = node, x = rnorm(8), z = rnorm(8))
  d$y <- d$x + rnorm(8)
  lam <- 0.7
  fit <- lomvara(y ~ x + z, data = d, network = edges, node = "node", lambda = lam,
                 engine = "sparse")
  Lf <- as.matrix(network_laplacian(edges))
  keep <- c("1", "2", "4", "3", "5")
  Z <- outer(as.character(d$node), keep, "==") + 0
  D <- cbind(Z, d$x, d$z)
  H <- crossprod(D)
  H[1:5, 1:5] <- H[1:5, 1:5] + lam * Lf[keep, keep]
  edf <- sum(diag(solve(H, crossprod(D))))
  sig2 <- fit$deviance / (8 - edf)
  V <- sig2 * solve(H)
  it <- summary(fit)$intercepts
  expect_equal(it$sd[match(keep, it$node)], sqrt(diag(V)[1:5]), tolerance = 1e-10)
  expect_equal(it$sd[it$node %in% c("6", "7")], c(Inf, Inf))
  expect_equal(unname(vcov(fit)), unname(V[6:7, 6:7]), tolerance = 1e-10)
  expect_equal(summary(fit)$edf, edf, tolerance = 1e-10)
  # predictions at hidden node 3 with covariates
  p <- predict(fit, newdata = data.frame(x = 0.4, z = -1, node = "3"), node = "node", se.fit = TRUE)
  f <- c(0, 0, 0, 1, 0, 0.4, -1)
  expect_equal(unname(p$se.fit), sqrt(sum(f * (V %*% f))), tolerance = 1e-10)
})

test_that("the se of a new node linked to many nodes is that of a dense inverse, for each solver", {
  # a 12 x 12 grid, every node observed once; a new node linked to 100 of
  # them (its intercept their mean), a second to three: the covariance of
  # the linked intercepts spans more than one block of columns
  side <- 12
  n <- side^2
  edges <- grid_edges(side)
  set.seed(11)
  d <- data.frame(node = seq_len(n), x = rnorm(n))
  d$y <- d$x + sin(d$node / 9) + rnorm(n)
  lam <- 3
  Lf <- as.matrix(network_laplacian(edges))
  D <- cbind(diag(n), d$x)
  H <- crossprod(D)
  H[1:n, 1:n] <- H[1:n, 1:n] + lam * Lf
  edf <- sum(diag(solve(H, crossprod(D))))
  linked <- sample(n, 100)
  newl <- data.frame(from = c(rep("new1", 100), rep("new2", 3)), to = c(linked, 1:3))
  nd <- data.frame(x = 0, node = c("new1", "new2"))
  for (solver in c("cholesky", "cg")) {
    fit <- lomvara(y ~ x, data = d, network = edges, node = "node", lambda = lam,
                   engine = "sparse", control = lomvara_control(solver = solver))
    # the scale from the degrees of freedom that the standard errors take:
    # exact on a factor, a probe estimate where the conjugate gradient solves
    sig2 <- fit$deviance / (n - if (solver == "cholesky") edf else summary(fit)$edf)
    V <- sig2 * solve(H)
    idx <- match(as.character(linked), rownames(Lf))
    m1 <- numeric(n + 1)
    m1[idx] <- 1 / 100
    m2 <- numeric(n + 1)
    m2[match(c("1", "2", "3"), rownames(Lf))] <- 1 / 3
    se <- sqrt(c(sum(m1 * (V %*% m1)) + sig2 / lam / 100, sum(m2 * (V %*% m2)) + sig2 / lam / 3))
    p <- predict(fit, newdata = nd, node = "node", newlinks = newl, se.fit = TRUE)
    expect_equal(unname(p$se.fit), se, tolerance = 1e-8, info = solver)
  }
  # the solves a few columns at a time give the covariance of all at once,
  # centred (Cox, whose common level the data do not see) or not
  d$time <- stats::rexp(n)
  d$status <- stats::rbinom(n, 1, 0.7)
  fits <- list(gaussian = fit,
               cox = lomvara(survival::Surv(time, status) ~ x, data = d, network = edges,
                             node = "node", family = "cox", lambda = lam, engine = "sparse"))
  for (nm in names(fits)) {
    inf <- lomvara:::fit_inference(fits[[nm]], lam)
    J <- match(as.character(linked), fits[[nm]]$nodes)
    expect_equal(lomvara:::intercept_covariance(inf, J, block = 7),
                 lomvara:::intercept_covariance(inf, J, block = 1000), tolerance = 1e-12, info = nm)
  }
})

test_that("predict(se.fit = TRUE) equals mgcv's on both scales, at nodes with and without data", {
  skip_if_not_installed("mgcv")
  r <- repeated_fixture()
  L <- karate_laplacian()
  r$f <- factor(r$node, levels = rownames(L))
  ours <- lomvara(count ~ x + offset(log(e)), data = r, network = karate, node = "node",
                  family = "poisson", lambda = 2)
  ref <- mrf_reference(count ~ x + offset(log(e)), r, stats::poisson(), 2, 1, L)
  for (type in c("link", "response")) {
    a <- predict(ours, type = type, se.fit = TRUE)
    b <- mgcv::predict.gam(ref, type = type, se.fit = TRUE)
    expect_equal(unname(a$fit), as.numeric(b$fit), tolerance = 1e-6, info = type)
    expect_equal(unname(a$se.fit), as.numeric(b$se.fit), tolerance = 1e-6, info = type)
  }
  nd <- data.frame(x = c(0.3, -1), node = c("5", "20"), e = c(1, 2))
  nd$f <- factor(nd$node, levels = rownames(L))
  a <- predict(ours, newdata = nd, node = "node", type = "response", se.fit = TRUE)
  b <- mgcv::predict.gam(ref, nd, type = "response", se.fit = TRUE)
  expect_equal(unname(a$se.fit), as.numeric(b$se.fit), tolerance = 1e-6)
  # a new node tied to members 1 and 2: M V M' + (1 / lambda) L_nn^-1 with M = (1/2, 1/2)
  newl <- data.frame(from = 35, to = c(1, 2))
  a <- predict(ours, newdata = data.frame(x = 0, e = 1), node = "35", newlinks = newl, se.fit = TRUE)
  Xp <- mgcv::predict.gam(ref, data.frame(f = factor(c("1", "2"), levels = rownames(L)), x = 0, e = 1),
                          type = "lpmatrix")
  m <- colMeans(Xp)
  expect_equal(unname(a$se.fit), sqrt(sum(m * (ref$Vp %*% m)) + 1 / 2 / 2), tolerance = 1e-6)
  a <- predict(ours, newdata = data.frame(x = 0, e = 1), node = "36",
               newlinks = data.frame(from = 36, to = 37), se.fit = TRUE)
  expect_identical(unname(a$se.fit), Inf)
  expect_error(predict(ours, se.fit = TRUE, s = 1), "not interpolated")
  expect_error(predict(ours, se.fit = TRUE, type = "class"), "`type`|`se.fit`")
  ex <- predict(ours, se.fit = TRUE, s = 1, exact = TRUE)
  expect_equal(ex$se.fit, predict(update(ours, lambda = 1), se.fit = TRUE)$se.fit, tolerance = 1e-8)
})

test_that("standard errors are refused where the fit gives none", {
  r <- repeated_fixture()
  fit <- lomvara(y ~ x, data = r, network = karate, node = "node", lambda = c(1, 0))
  expect_error(vcov(fit, s = 0), "standard errors need lambda > 0")
  expect_error(predict(fit, s = 0, se.fit = TRUE), "standard errors need lambda > 0")
  fb <- suppressWarnings(lomvara(case ~ x, data = r, network = karate, node = "node",
                                 family = "binomial", lambda = 1, control = lomvara_control(max_iter = 1)))
  expect_false(fb$converged)
  expect_error(vcov(fb), "did not converge")
})

test_that("the sparse engine's degrees of freedom are exact from the selected inverse", {
  skip_if_not_installed("mgcv")
  r <- repeated_fixture()
  L <- karate_laplacian()
  r$f <- factor(r$node, levels = rownames(L))
  for (fam in c("gaussian", "poisson")) {
    form <- if (fam == "gaussian") y ~ x else count ~ x + offset(log(e))
    # df_exact_max = 0: the engine alone would estimate them from probes
    ours <- lomvara(form, data = r, network = karate, node = "node", family = fam,
                    lambda = c(3, 0.3), engine = "sparse", control = lomvara_control(df_exact_max = 0))
    for (k in 1:2) {
      ref <- mrf_reference(form, r, if (fam == "gaussian") stats::gaussian() else stats::poisson(),
                           ours$lambda[k], if (fam == "gaussian") 0 else 1, L)
      expect_equal(ours$df[k], sum(ref$edf), tolerance = 1e-8, info = paste(fam, k))
    }
  }
})

# A stochastic block model of n nodes: 80% of the links inside 10 blocks.
block_network <- function(n, deg = 8, seed = 1) {
  set.seed(seed)
  m <- n * deg / 2
  b <- rep_len(1:10, n)
  i <- sample.int(n, m, replace = TRUE)
  j <- ifelse(runif(m) < 0.8, (sample.int(n / 10, m, replace = TRUE) - 1) * 10 + b[i],
              sample.int(n, m, replace = TRUE))
  e <- unique(t(apply(cbind(i, j)[i != j, ], 1L, sort)))
  data.frame(from = e[, 1], to = e[, 2])
}

test_that("on networks solved by conjugate gradients the intercepts' sds are probe estimates within their error", {
  edges <- block_network(600)
  set.seed(5)
  node <- sample(1:600, 900, replace = TRUE)
  d <- data.frame(node = node, x = rnorm(900))
  d$y <- (node %% 10) / 5 + 0.5 * d$x + rnorm(900)
  cg <- lomvara(y ~ x, data = d, network = edges, node = "node", lambda = 2, engine = "sparse",
                control = lomvara_control(solver = "cg"))
  ch <- lomvara(y ~ x, data = d, network = edges, node = "node", lambda = 2, engine = "sparse",
                control = lomvara_control(solver = "cholesky"))
  a <- summary(cg)$intercepts
  b <- summary(ch)$intercepts
  expect_identical(attr(a, "sd_method"), "estimate")
  expect_identical(attr(b, "sd_method"), "exact")
  z <- (a$sd - b$sd) / attr(a, "sd_se")
  expect_true(all(is.finite(z)))
  expect_gt(mean(abs(z) <= 2), 0.9)       # about 95% of nodes within two standard errors
  expect_lt(max(attr(a, "sd_se") / a$sd), 0.1)
  # the fit's degrees of freedom are exact here (fewer observed nodes than
  # df_exact_max): the summary takes them, and the scale with them, rather
  # than the probes' estimate of the same trace; the covariates' block is
  # exact either way
  expect_identical(cg$df_probes, 0L)
  sc <- summary(cg)
  expect_equal(sc$edf, summary(ch)$edf, tolerance = 1e-8)
  expect_false(sc$edf.estimated)
  expect_false(any(grepl("freedom.*estimated", capture.output(print(sc)))))
  expect_equal(vcov(cg), vcov(ch), tolerance = 1e-6)
  # the chosen lambda with the Lanczos log-determinant is near the exact one
  rc <- lomvara(y ~ x, data = d, network = edges, node = "node", lambda = "REML",
                engine = "sparse", control = lomvara_control(solver = "cg"))
  rh <- lomvara(y ~ x, data = d, network = edges, node = "node", lambda = "REML",
                engine = "sparse", control = lomvara_control(solver = "cholesky"))
  expect_gt(attr(rc$criterion, "se"), 0)
  expect_equal(rc$lambda, rh$lambda, tolerance = 0.05)
  expect_lt(abs(rc$criterion - rh$criterion), 4 * attr(rc$criterion, "se") + 1e-6)
})

test_that("a summary says when its degrees of freedom are probe estimates", {
  # every node of a 1,500-node block model observed once: past df_exact_max,
  # the fit's trace and the summary's are both estimates
  edges <- block_network(1500)
  set.seed(7)
  d <- data.frame(node = 1:1500, x = rnorm(1500))
  d$y <- (d$node %% 10) / 5 + 0.5 * d$x + rnorm(1500)
  fit <- lomvara(y ~ x, data = d, network = edges, nodes = 1:1500, node = "node", lambda = 2,
                 engine = "sparse", control = lomvara_control(solver = "cg"))
  expect_gt(fit$df_probes, 0L)
  s <- summary(fit)
  expect_true(s$edf.estimated)
  expect_match(capture.output(print(s)),
               "^Effective degrees of freedom: .* \\(estimated from random probes\\)$", all = FALSE)
})

test_that("the compiled conjugate-gradient solves and log-determinant estimate match dense algebra", {
  edges <- block_network(200)
  L <- network_laplacian(edges)
  A <- methods::as(methods::as(0.5 * L + Matrix::Diagonal(200, x = runif(200, 0.5, 2)),
                               "generalMatrix"), "CsparseMatrix")
  B <- matrix(rnorm(400), 200, 2)
  ctrl <- list(probes = 200, diag_probes = 0, lanczos_steps = 60, seed = 3, cg_tol = 1e-12,
               cg_max_iter = 2000)
  res <- .Call(lomvara:::lomvara_sparse_inference, A, B, ctrl)
  Ad <- as.matrix(A)
  expect_equal(res$x, unname(solve(Ad, B)), tolerance = 1e-9)
  ld <- as.numeric(determinant(Ad)$modulus)
  expect_lt(abs(res$logdet - ld), 4 * res$logdet_se + 1e-8)
  expect_error(.Call(lomvara:::lomvara_sparse_inference, A, B[-1, ], ctrl), "one row per node")
  expect_error(.Call(lomvara:::lomvara_sparse_inference, A, B, c(ctrl, bad = 1)), "unknown control")
  ctrl$cg_max_iter <- 2
  expect_error(.Call(lomvara:::lomvara_sparse_inference, A, B, ctrl), "did not reach its tolerance")
})

test_that("summary gives the estimates with NA standard errors, and says why, where there are none", {
  r <- repeated_fixture()
  fit <- lomvara(y ~ x, data = r, network = karate, node = "node", lambda = c(1, 0))
  s0 <- summary(fit, s = 0)
  expect_equal(s0$coefficients["x", "Estimate"], unname(fit$beta["x", 2]))
  expect_true(all(is.na(s0$coefficients[, -1])))
  expect_true(all(is.na(s0$intercepts$sd)))
  expect_match(s0$se.note, "lambda > 0")
  expect_output(print(s0), "No standard errors: `s` is 0")
  expect_null(summary(fit, s = 1)$se.note)
})

test_that("predict(se.fit = TRUE) has predict.glm's parts, per lambda of the path", {
  fit <- lomvara(y ~ x1, data = karate_sim, network = karate, node = "node", lambda = c(3, 1))
  p <- predict(fit, se.fit = TRUE)
  expect_named(p, c("fit", "se.fit", "residual.scale"))
  expect_identical(dim(p$se.fit), c(34L, 2L))
  expect_equal(unname(p$residual.scale), unname(sigma(fit)))
  one <- predict(fit, s = 1, se.fit = TRUE)
  expect_equal(unname(one$se.fit), unname(p$se.fit[, 2]))
  expect_equal(one$residual.scale, unname(sigma(fit, s = 1)))
  fb <- lomvara(case ~ x1, data = karate_sim, network = karate, node = "node",
                family = "binomial", lambda = 1)
  expect_identical(predict(fb, se.fit = TRUE)$residual.scale, 1)
})

test_that("sigma() computes the degrees of freedom a fit skipped", {
  r <- repeated_fixture()
  with_df <- lomvara(y ~ x, data = r, network = karate, node = "node", lambda = c(2, 0.5))
  without <- lomvara(y ~ x, data = r, network = karate, node = "node", lambda = c(2, 0.5),
                     control = lomvara_control(df = FALSE))
  expect_true(all(is.na(without$df)))
  expect_equal(sigma(without), sigma(with_df), tolerance = 1e-10)
  expect_equal(summary(without, s = 2)$scale, summary(with_df, s = 2)$scale, tolerance = 1e-10)
})

test_that("Cox standard errors are coxph's where the intercepts are equal, Breslow's ties", {
  set.seed(3)
  d <- data.frame(node = rep(1:34, length.out = 60), x = rnorm(60))
  d$time <- round(rexp(60, exp(0.5 * d$x)), 1) + 0.1    # tied event times
  d$status <- rbinom(60, 1, 0.8)
  fb <- lomvara(survival::Surv(time, status) ~ x, data = d, network = karate, node = "node",
                family = "cox", lambda = 1e7, ties = "breslow")
  ref <- survival::coxph(survival::Surv(time, status) ~ x, data = d, ties = "breslow")
  expect_equal(unname(vcov(fb)), unname(vcov(ref)), tolerance = 1e-5)
  fe <- lomvara(survival::Surv(time, status) ~ x, data = d, network = karate, node = "node",
                family = "cox", lambda = 1, ties = "efron")
  expect_null(summary(fe)$se.note)
})
