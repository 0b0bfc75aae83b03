# S3 methods.

fit <- lomvara(y ~ x1 + x2, data = karate_sim, network = karate, node = "node",
               lambda = c(4, 1, 0.25))

test_that("coef, fitted and residuals give one column per lambda, a vector for one", {
  cf <- coef(fit)
  expect_equal(dim(cf), c(36L, 3L))
  expect_equal(rownames(cf)[c(1, 35, 36)], c("(Intercept):1", "x1", "x2"))
  expect_equal(coef(fit, s = 1), cf[, 2])
  expect_equal(fitted(fit, s = 1) + residuals(fit, s = 1), setNames(karate_sim$y, 1:34))
  expect_equal(unname(fitted(fit)), unname(fit$linear.predictors))
  expect_equal(deviance(fit), setNames(colSums(residuals(fit)^2), colnames(cf)))
  expect_equal(nobs(fit), 34L)
  expect_error(logLik(fit), "`s`")
  expect_error(residuals(fit, type = "martingale"), "`type`")
})

test_that("print, summary and plots run and say what was fitted", {
  expect_output(print(fit), "Penalised least squares on a network of 34 nodes")
  s <- summary(fit, s = 1)
  expect_s3_class(s, "summary.lomvara")
  expect_output(print(s), "Covariate coefficients")
  expect_equal(s$coefficients[, "Estimate"], fit$beta[, 2])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit))
  expect_invisible(plot(fit, what = "intercepts"))
  cv <- cv_lomvara(y ~ x1, data = karate_sim, network = karate, node = "node",
                   lambda = c(4, 1, 0.25), foldid = rep(1:3, length.out = 34))
  expect_invisible(plot(cv))
  expect_output(print(cv), "lambda|Lambda")
  expect_error(plot(lomvara(y ~ 1, data = karate_sim, network = karate, node = "node", lambda = 1)), "`x`")
})
