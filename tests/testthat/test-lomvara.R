# Fits: interfaces, node matching, the path, references (lm, glm, coxph,
# mgcv), nodes without data, convergence reporting and argument checks.

d <- karate_sim
surv <- survival::Surv

test_that("formula and matrix interfaces agree for every family", {
  X <- as.matrix(d[, c("x1", "x2")])
  cases <- list(
    gaussian = list(y ~ x1 + x2, d$y),
    binomial = list(case ~ x1 + x2, d$case),
    cox = list(surv(time, status) ~ x1 + x2, surv(d$time, d$status))
  )
  for (fam in names(cases)) {
    f1 <- lomvara(cases[[fam]][[1]], data = d, network = karate, node = "node",
                  family = fam, lambda = c(2, 0.5))
    f2 <- lomvara(X, cases[[fam]][[2]], network = karate, node = d$node,
                  family = fam, lambda = c(2, 0.5))
    expect_equal(coef(f1), coef(f2), info = fam)
    f3 <- lomvara(formula = cases[[fam]][[1]], data = d, network = karate, node = "node",
                  family = fam, lambda = c(2, 0.5))
    expect_equal(coef(f3), coef(f1), info = fam)
    expect_true(all(f1$converged), info = fam)
  }
})

test_that("a binomial response may be 0/1, logical or a two-level factor", {
  ref <- coef(lomvara(case ~ x1, data = d, network = karate, node = "node", family = "binomial", lambda = 1))
  for (resp in list(d$case == 1, factor(d$case, labels = c("no", "yes")))) {
    dd <- transform(d, r = resp)
    fit <- lomvara(r ~ x1, data = dd, network = karate, node = "node", family = "binomial", lambda = 1)
    expect_equal(coef(fit), ref)
  }
})

test_that("observations are matched to nodes by name, in any order", {
  perm <- c(20:34, 1:19)
  for (fam in c("gaussian", "binomial")) {
    f <- if (fam == "gaussian") y ~ x1 else case ~ x1
    a <- lomvara(f, data = d, network = karate, node = node, family = fam, lambda = 1)
    b <- lomvara(f, data = d[perm, ], network = karate, node = "node", family = fam, lambda = 1)
    expect_equal(coef(a), coef(b), tolerance = 1e-7, info = fam)
  }
  # row names as nodes, and a network given with nodes in another order
  rownames(d) <- d$node
  A <- as.matrix(Matrix::Diagonal(34, Matrix::diag(network_laplacian(karate))) - network_laplacian(karate))
  rev_nodes <- as.character(34:1)
  c1 <- lomvara(y ~ x1, data = d, network = A[rev_nodes, rev_nodes], lambda = 1)
  c2 <- lomvara(y ~ x1, data = d, network = karate, node = "node", lambda = 1)
  expect_equal(coef(c1)[paste0("(Intercept):", 1:34)], coef(c2)[paste0("(Intercept):", 1:34)])
})

test_that("the warm-started path equals independent fits", {
  lam <- c(5, 1, 0.2, 0.05)
  cases <- list(binomial = case ~ x1, cox = surv(time, status) ~ x1)
  for (fam in names(cases)) {
    path <- lomvara(cases[[fam]], data = d, network = karate, node = "node", family = fam, lambda = lam)
    for (k in seq_along(lam)) {
      one <- lomvara(cases[[fam]], data = d, network = karate, node = "node", family = fam, lambda = lam[k])
      expect_equal(coef(path, s = lam[k]), coef(one), tolerance = 1e-5, info = paste(fam, lam[k]))
    }
  }
})

test_that("the gaussian fit solves the weighted penalised normal equations", {
  set.seed(1)
  w <- runif(34, 0.5, 2)
  fit <- lomvara(y ~ x1 + x2, data = d, network = karate, node = "node", weights = w, lambda = 0.7)
  L <- karate_L()
  D <- cbind(diag(34), d$x1, d$x2)
  P <- matrix(0, 36, 36)
  P[1:34, 1:34] <- L
  theta <- solve(crossprod(D, w * D) + 0.7 * P, crossprod(D, w * d$y))
  expect_equal(unname(coef(fit)), drop(theta), tolerance = 1e-8)
  expect_equal(fit$deviance, sum(w * (d$y - D %*% theta)^2), tolerance = 1e-8)
})

test_that("a very large lambda gives the common-intercept fits of lm, glm and coxph", {
  big <- 1e7
  g <- lomvara(y ~ x1 + x2, data = d, network = karate, node = "node", lambda = big)
  ref <- lm(y ~ x1 + x2, data = d)
  expect_equal(unname(coef(g)[c("x1", "x2")]), unname(coef(ref)[-1]), tolerance = 1e-5)
  expect_equal(unname(coef(g)[1:34]), rep(unname(coef(ref)[1]), 34), tolerance = 1e-5)
  expect_equal(as.numeric(logLik(g)), as.numeric(logLik(ref)), tolerance = 1e-6)
  expect_equal(attr(logLik(g), "df"), attr(logLik(ref), "df"), tolerance = 1e-4)

  b <- lomvara(case ~ x1, data = d, network = karate, node = "node", family = "binomial",
               lambda = big, ridge = 0)
  refb <- glm(case ~ x1, data = d, family = binomial)
  expect_equal(unname(coef(b)["x1"]), unname(coef(refb)[2]), tolerance = 1e-5)
  expect_equal(as.numeric(logLik(b)), as.numeric(logLik(refb)), tolerance = 1e-6)
  expect_equal(unname(residuals(b)), unname(residuals(refb)), tolerance = 1e-5)

  cx <- lomvara(surv(time, status) ~ x1, data = d, network = karate, node = "node",
                family = "cox", lambda = big)
  refc <- survival::coxph(surv(time, status) ~ x1, data = d, ties = "breslow")
  expect_equal(unname(coef(cx)["x1"]), unname(coef(refc)), tolerance = 1e-5)
  expect_equal(as.numeric(logLik(cx)), as.numeric(logLik(refc)), tolerance = 1e-6)
  expect_equal(unname(residuals(cx, type = "martingale")), unname(residuals(refc)), tolerance = 1e-5)
})

test_that("fits agree with mgcv's Markov random field smooth at sp = lambda", {
  # without covariates: with one observation per node mgcv refuses more
  # coefficients than observations
  skip_if_not_installed("mgcv")
  L <- karate_L()
  dd <- transform(d, f = factor(node, levels = rownames(L)))
  for (fam in c("gaussian", "binomial")) {
    lam <- 0.8
    form <- if (fam == "gaussian") y ~ 1 else case ~ 1
    ours <- lomvara(form, data = d, network = karate, node = "node", family = fam,
                    lambda = lam, ridge = 0)
    gform <- update(form, . ~ . + s(f, bs = "mrf", xt = list(penalty = L)))
    ref <- mgcv::gam(gform, data = dd, family = if (fam == "gaussian") gaussian() else binomial(),
                     sp = lam, scale = if (fam == "gaussian") 1 else 0,
                     control = mgcv::gam.control(scalePenalty = FALSE, epsilon = 1e-12))
    expect_equal(unname(predict(ours, type = "link")), as.numeric(predict(ref, type = "link")),
                 tolerance = 1e-6, info = fam)
    expect_equal(ours$df, sum(ref$edf), tolerance = 1e-4, info = fam)
  }
})

test_that("nodes without observations are part of the penalty", {
  # gaussian: a zero weight in the full system is the same as no observation
  keep <- setdiff(1:34, c(3, 17, 30))
  fit <- lomvara(y ~ x1, data = d[keep, ], network = karate, node = "node", lambda = 0.5)
  L <- karate_L()
  w <- replace(rep(1, 34), c(3, 17, 30), 0)
  D <- cbind(diag(34), d$x1)
  P <- matrix(0, 35, 35)
  P[1:34, 1:34] <- L
  theta <- solve(crossprod(D, w * D) + 0.5 * P, crossprod(D, w * d$y))
  expect_equal(unname(coef(fit)), drop(theta), tolerance = 1e-8)
})

test_that("isolated nodes: finite binomial fits with the ridge, a warning without it", {
  # karate plus two isolated members, 35 and 36, both observed
  dd <- rbind(d, data.frame(node = 35:36, x1 = 0, x2 = 0, y = 0, case = c(1, 0),
                            time = c(3, 4), status = c(1, 0), alpha = 0))
  net <- network_laplacian(karate, nodes = 1:36)
  fb <- lomvara(case ~ x1, data = dd, network = net, node = "node", family = "binomial", lambda = 1)
  expect_true(all(fb$converged))
  expect_true(all(is.finite(coef(fb))))
  expect_gt(coef(fb)["(Intercept):35"], 2)
  expect_warning(
    expect_warning(lomvara(case ~ x1, data = dd, network = net, node = "node", family = "binomial",
                           lambda = 1, ridge = 0), "nodes 35, 36"),
    "keeps increasing as the coefficients of \\(Intercept\\):3[56].*at lambda = 1")
  fc <- lomvara(surv(time, status) ~ x1, data = dd, network = net, node = "node", family = "cox", lambda = 1)
  expect_true(all(fc$converged))
  expect_equal(mean(coef(fc)[1:36]), 0, tolerance = 1e-8)
})

test_that("a fit that does not converge warns with its lambda values", {
  expect_warning(
    fit <- lomvara(case ~ x1, data = d, network = karate, node = "node", family = "binomial",
                   lambda = c(1, 0.01), control = lomvara_control(max_iter = 1)),
    "did not converge at lambda = 1, 0.01"
  )
  expect_false(any(fit$converged))
  expect_silent(lomvara(case ~ x1, data = d, network = karate, node = "node",
                        family = "binomial", lambda = c(1, 0.01)))
})

test_that("the default grid decreases and spans smooth to nearly free intercepts", {
  fams <- list(gaussian = y ~ 1, binomial = case ~ x1,
               cox = survival::Surv(time, status) ~ x1)
  for (fam in names(fams)) {
    fit <- lomvara(fams[[fam]], data = d, network = karate, node = "node", family = fam)
    expect_length(fit$lambda, 50)
    expect_true(all(diff(fit$lambda) < 0), info = fam)
    spread <- apply(fit$alpha[as.character(d$node), ], 2, function(a) diff(range(a)))
    expect_lte(spread[1], 1e-3 * spread[50] * (1 + 1e-6))
    expect_gt(fit$df[50], fit$df[1] + 5)
  }
  g <- lomvara(y ~ 1, data = d, network = karate, node = "node")
  expect_lt(g$df[1], 1.1)
  expect_gt(g$df[50], 30)
  # the bottom stays at lambda.min.ratio times lambda_max
  lmax <- 100 * 1 / mean(Matrix::diag(network_laplacian(karate)))
  expect_equal(g$lambda[50], 1e-3 * lmax)
})

test_that("bad arguments give errors that name them", {
  cases <- list(
    list(quote(lomvara(y ~ x1, data = d, network = karate, node = "node", family = "poisson")), "family"),
    list(quote(lomvara(y ~ x1, data = d, network = karate, node = "nope")), "`node`"),
    list(quote(lomvara(y ~ x1, data = d, network = karate, node = d$node + 100)), "`node`.*not in the network"),
    list(quote(lomvara(NULL, d$y[1:20], network = karate)), "`node`.*missing"),
    list(quote(lomvara(y ~ x1, data = d, network = karate, node = "node", lambda = -1)), "`lambda`"),
    list(quote(lomvara(y ~ x1, data = d, network = karate, node = "node", engine = "gpu")), "`engine`"),
    list(quote(lomvara(y ~ x1, data = d, network = karate, node = 1:3)), "`node`.*one entry per row"),
    list(quote(lomvara(y ~ x1, data = d, network = karate, node = "node", ridge = -1)), "`ridge`"),
    list(quote(lomvara(y ~ x1, data = d, network = karate, node = "node", nlambda = 0)), "`nlambda`"),
    list(quote(lomvara(y ~ x1, data = d, network = karate, node = "node", weights = rep(-1, 34))), "`weights`"),
    list(quote(lomvara(y ~ x1, data = d, network = karate, node = "node", family = "binomial")), "`y`"),
    list(quote(lomvara(time ~ x1, data = d, network = karate, node = "node", family = "cox")), "`y`"),
    list(quote(lomvara(y ~ x1, data = d, node = "node")), "`network`"),
    list(quote(lomvara(y ~ x1, data = d, network = matrix(1:4, 2), node = "node")), "`network`"),
    list(quote(lomvara(matrix("a", 34, 1), d$y, network = karate, node = d$node)), "`x`"),
    list(quote(lomvara(y ~ x1, data = d, network = karate, node = "node",
                       control = lomvara_control(max_iter = 0))), "`max_iter`"),
    list(quote(lomvara_control(tol = "a")), "`tol`"),
    list(quote(lomvara_control(verbose = NA)), "`verbose`")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]])[1])
})

test_that("nothing is printed unless asked, and verbose shows the core's progress", {
  out <- capture.output(fit <- lomvara(case ~ x1, data = d, network = karate, node = "node",
                                       family = "binomial", lambda = 1))
  expect_length(out, 0)
  out <- capture.output(fit <- lomvara(case ~ x1, data = d, network = karate, node = "node",
                                       family = "binomial", lambda = 1,
                                       control = lomvara_control(verbose = TRUE)))
  expect_match(out[1], "^Finish iteration 1")
})
