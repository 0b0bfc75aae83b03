# The model layer: families as objects, any number of observations per node,
# offsets and case weights in every family, poisson and binomial counts,
# checked against glm and mgcv.

test_that("families are looked up once, by name or as stats family objects", {
  expect_identical(lomvara_family("poisson")$name, "poisson")
  expect_identical(lomvara_family(stats::binomial())$name, "binomial")
  expect_identical(lomvara_family(stats::poisson)$name, "poisson")
  expect_error(lomvara_family("quasi"), "`family` must be one of")
  expect_error(lomvara_family(stats::binomial(link = "probit")), "canonical link \"logit\"")
  expect_error(lomvara_family(stats::Gamma()), "\"Gamma\" is not supported")
  r <- repeated_fixture()
  f1 <- lomvara(count ~ x, data = r, network = karate, node = "node", family = "poisson", lambda = 1)
  f2 <- lomvara(count ~ x, data = r, network = karate, node = "node", family = poisson(), lambda = 1)
  expect_equal(coef(f1), coef(f2))
  expect_identical(family(f1)$family, "poisson")
  fc <- lomvara(survival::Surv(time, status) ~ x1, data = karate_sim, network = karate,
                node = "node", family = "cox", lambda = 1)
  expect_identical(family(fc)$family, "cox")
})

test_that("the null deviance without an offset is glm's, with weights", {
  r <- repeated_fixture()
  cases <- list(
    binomial = list(cbind(succ, trials - succ) ~ x, stats::binomial()),
    poisson = list(count ~ x, stats::poisson()),
    gaussian = list(y ~ x, stats::gaussian())
  )
  for (fam in names(cases)) {
    fit <- lomvara(cases[[fam]][[1]], data = r, network = karate, node = "node", family = fam,
                   weights = w, lambda = 1)
    ref <- stats::glm(cases[[fam]][[1]], data = r, family = cases[[fam]][[2]], weights = w)
    expect_equal(fit$nulldev, ref$null.deviance, tolerance = 1e-10, info = fam)
  }
})

test_that("at a very large lambda every family equals glm, with offsets and weights", {
  r <- repeated_fixture()
  big <- 1e8
  cases <- list(
    gaussian = list(y ~ x + offset(log(e)), stats::gaussian()),
    binomial = list(cbind(succ, trials - succ) ~ x + offset(log(e)), stats::binomial()),
    poisson = list(count ~ x + offset(log(e)), stats::poisson())
  )
  for (fam in names(cases)) {
    fit <- lomvara(cases[[fam]][[1]], data = r, network = karate, node = "node", family = fam,
                   weights = w, lambda = big)
    ref <- stats::glm(cases[[fam]][[1]], data = r, family = cases[[fam]][[2]], weights = w)
    expect_equal(unname(coef(fit)["x"]), unname(coef(ref)["x"]), tolerance = 1e-6, info = fam)
    expect_equal(unname(coef(fit)["(Intercept):1"]), unname(coef(ref)[1]), tolerance = 1e-6, info = fam)
    expect_equal(fit$deviance, stats::deviance(ref), tolerance = 1e-6, info = fam)
    expect_equal(fit$nulldev, ref$null.deviance, tolerance = 1e-6, info = fam)
    expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-6, info = fam)
  }
  # Cox with case weights
  d <- karate_sim
  w <- seq(0.5, 2, length.out = 34)
  cx <- lomvara(survival::Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                family = "cox", weights = w, lambda = big)
  refc <- survival::coxph(survival::Surv(time, status) ~ x1, data = d, weights = w, ties = "breslow")
  expect_equal(unname(coef(cx)["x1"]), unname(coef(refc)), tolerance = 1e-6)
  expect_equal(as.numeric(logLik(cx)), refc$loglik[2], tolerance = 1e-6)
})

test_that("at fixed lambda the fits equal mgcv's Markov random field with several rows per node", {
  skip_if_not_installed("mgcv")
  r <- repeated_fixture()
  L <- karate_laplacian()
  r$f <- factor(r$node, levels = rownames(L))
  cases <- list(
    gaussian = list(y ~ x, stats::gaussian(), 1),
    binomial = list(cbind(succ, trials - succ) ~ x, stats::binomial(), 0),
    poisson = list(count ~ x + offset(log(e)), stats::poisson(), 0)
  )
  for (fam in names(cases)) {
    for (lam in c(0.3, 3)) {
      info <- paste(fam, lam)
      ours <- lomvara(cases[[fam]][[1]], data = r, network = karate, node = "node", family = fam,
                      lambda = lam)
      form <- stats::update(cases[[fam]][[1]], . ~ . + s(f, bs = "mrf", xt = list(penalty = L)))
      ref <- mgcv::gam(form, data = r, family = cases[[fam]][[2]], sp = lam,
                       scale = cases[[fam]][[3]], drop.unused.levels = FALSE,
                       control = mgcv::gam.control(scalePenalty = FALSE, epsilon = 1e-12))
      expect_equal(unname(coef(ours)["x"]), unname(coef(ref)["x"]), tolerance = 1e-6, info = info)
      expect_equal(unname(predict(ours)), as.numeric(predict(ref)), tolerance = 1e-6, info = info)
      expect_equal(ours$df, sum(ref$edf), tolerance = 1e-4, info = info)
    }
  }
})

test_that("binomial counts: cbind(), proportions with trials and 0/1 rows give one fit", {
  r <- repeated_fixture()
  a <- lomvara(cbind(succ, trials - succ) ~ x, data = r, network = karate, node = "node",
               family = "binomial", lambda = 1)
  b <- lomvara(I(succ / trials) ~ x, data = r, network = karate, node = "node",
               family = "binomial", weights = trials, lambda = 1)
  long <- r[rep(seq_len(nrow(r)), r$trials), ]
  long$case <- unlist(lapply(seq_len(nrow(r)), function(i) rep(1:0, c(r$succ[i], r$trials[i] - r$succ[i]))))
  c0 <- lomvara(case ~ x, data = long, network = karate, node = "node", family = "binomial",
                lambda = 1)
  expect_equal(coef(a), coef(b), tolerance = 1e-8)
  expect_equal(coef(a), coef(c0), tolerance = 1e-6)
})

test_that("repeated gaussian observations give the intercepts of one weighted mean per node", {
  r <- repeated_fixture()
  lam <- c(2, 0.2)
  rep_fit <- lomvara(y ~ 1, data = r, network = karate, node = "node", weights = w, lambda = lam)
  m <- aggregate(cbind(yw = y * w, w) ~ node, data = r, FUN = sum)
  m$y <- m$yw / m$w
  mean_fit <- lomvara(y ~ 1, data = m, network = karate, node = "node", weights = w, lambda = lam)
  expect_equal(rep_fit$alpha, mean_fit$alpha, tolerance = 1e-10)
  # nodes without rows (5 and 20) get their penalty-minimising values in both
  expect_true(all(is.finite(rep_fit$alpha[c("5", "20"), ])))
})

test_that("cross-validation folds hold out whole nodes and never leak their rows", {
  r <- repeated_fixture()
  set.seed(1)
  cv <- cv_lomvara(y ~ x, data = r, network = karate, node = "node", lambda = c(3, 1, 0.3),
                   nfolds = 4)
  expect_true(all(tapply(cv$foldid, r$node, function(f) length(unique(f))) == 1))
  # changing a held-out node's responses changes nothing in its predictions
  out <- cv$foldid == 2
  r2 <- r
  r2$y[out] <- r2$y[out] + 50
  cv2 <- cv_lomvara(y ~ x, data = r2, network = karate, node = "node", lambda = c(3, 1, 0.3),
                    foldid = cv$foldid)
  expect_equal(cv2$fit.preval[out, ], cv$fit.preval[out, ], tolerance = 1e-10)
  expect_error(cv_lomvara(y ~ x, data = r, network = karate, node = "node", lambda = 1,
                          foldid = rep(1:2, length.out = nrow(r))),
               "`foldid` puts observations of one node into different folds")
  obs <- cv_lomvara(y ~ x, data = r, network = karate, node = "node", lambda = c(3, 1),
                    foldid = rep(1:2, length.out = nrow(r)), fold_by = "observation")
  expect_true(all(is.finite(obs$cvm)))
  # poisson and binomial counts cross-validate with their deviance
  cp <- cv_lomvara(count ~ x + offset(log(e)), data = r, network = karate, node = "node",
                   family = "poisson", lambda = c(3, 1), foldid = cv$foldid)
  expect_identical(cp$name, "Deviance")
  expect_true(all(is.finite(cp$cvm)))
})

test_that("predict takes the offsets of new data and gives counts on the response scale", {
  r <- repeated_fixture()
  fit <- lomvara(count ~ x + offset(log(e)), data = r, network = karate, node = "node",
                 family = "poisson", lambda = 1)
  nd <- data.frame(node = c(1, 5), x = c(0, 1), e = c(2, 0.5))
  link <- predict(fit, newdata = nd, node = "node")
  a <- coef(fit)
  expect_equal(unname(link), unname(a[c("(Intercept):1", "(Intercept):5")] + a["x"] * nd$x +
                                      log(nd$e)), tolerance = 1e-10)
  expect_equal(predict(fit, newdata = nd, node = "node", type = "response"), exp(link))
  fx <- lomvara(as.matrix(r["x"]), r$count, network = karate, node = r$node, family = "poisson",
                offset = log(r$e), lambda = 1)
  expect_error(predict(fx, newx = matrix(0, 1, 1), node = 1), "`newoffset`")
  expect_equal(unname(predict(fx, newx = matrix(0, 1, 1), node = 1, newoffset = log(2))),
               unname(link[1]), tolerance = 1e-8)
})

test_that("the bundled SIDS data give a disease-mapping fit", {
  fit <- lomvara(sids74 ~ nonwhite74 + offset(log(expected74)), data = nc_sids,
                 network = nc_adjacency, node = "county", family = "poisson", lambda = c(10, 1))
  expect_true(all(fit$converged))
  big <- lomvara(sids74 ~ nonwhite74 + offset(log(expected74)), data = nc_sids,
                 network = nc_adjacency, node = "county", family = "poisson", lambda = 1e8)
  ref <- stats::glm(sids74 ~ nonwhite74 + offset(log(expected74)), data = nc_sids,
                    family = stats::poisson())
  expect_equal(unname(coef(big)["nonwhite74"]), unname(coef(ref)[2]), tolerance = 1e-6)
})

test_that("binomial responses warn about non-integer successes where glm does", {
  r <- repeated_fixture()
  r$half <- r$succ + 0.5
  r$prop <- r$succ / r$trials
  r$one <- 1
  r$odd <- r$trials * 0.7
  fit <- function(form, wt) {
    r$wt <- r[[wt]]
    lomvara(form, data = r, network = karate, node = "node", family = "binomial", weights = wt,
            lambda = 1)
  }
  # cbind() counts with any prior weights: no warning, as glm
  expect_no_warning(fit(cbind(succ, trials - succ) ~ x, "w"))
  expect_no_warning(stats::glm(cbind(succ, trials - succ) ~ x, data = r, family = stats::binomial(),
                               weights = w))
  # counts that are not whole numbers, and proportions whose successes are not
  expect_warning(fit(cbind(half, trials - succ) ~ x, "one"),
                 "non-integer numbers of successes or failures")
  expect_warning(fit(prop ~ x, "odd"), "non-integer numbers of successes")
  expect_no_warning(fit(prop ~ x, "trials"))
})
