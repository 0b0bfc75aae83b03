# tidy, glance and augment (methods of the generics package's generics).

skip_if_not_installed("generics")

fit <- lomvara(y ~ x1 + x2, data = karate_sim, network = karate, node = "node",
               lambda = c(4, 1, 0.25))
fb <- lomvara(case ~ x1, data = karate_sim, network = karate, node = "node",
              family = "binomial", lambda = c(2, 0.5))
cv <- cv_lomvara(y ~ x1, data = karate_sim, network = karate, node = "node",
                 lambda = c(4, 1, 0.25), foldid = rep(1:3, length.out = 34))

test_that("the methods are registered with generics, also when it is loaded later", {
  expect_s3_class(generics::tidy(fit), "data.frame")
  skip_if_not_installed("callr")
  out <- callr::r(function(lib) {
    .libPaths(lib)
    library(lomvara)
    before <- isNamespaceLoaded("generics")
    f <- lomvara(y ~ x1, data = karate_sim, network = karate, node = "node", lambda = 1)
    c(before = before, rows = nrow(generics::glance(f)))
  }, args = list(lib = .libPaths()))
  expect_equal(unname(out), c(0, 1))
})

test_that("tidy: one row per covariate and lambda, as glmnet's tidier", {
  td <- generics::tidy(fit)
  expect_identical(names(td), c("term", "step", "estimate", "lambda", "dev.ratio", "std.error",
                                "statistic", "p.value"))
  tab <- summary(fit, s = 1)$coefficients
  expect_equal(td$std.error[td$step == 2], unname(tab[, "Std. Error"]))
  expect_equal(td$p.value[td$step == 2], unname(tab[, "Pr(>|t|)"]))
  expect_equal(nrow(td), 2 * 3)
  cf <- coef(fit)
  for (i in seq_len(nrow(td))) {
    expect_equal(td$estimate[i], cf[td$term[i], td$step[i]])
    expect_equal(td$lambda[i], fit$lambda[td$step[i]])
    expect_equal(td$dev.ratio[i], fit$dev.ratio[td$step[i]])
  }
  one <- generics::tidy(fit, s = 1)
  expect_identical(one$term, c("x1", "x2"))
  expect_equal(one$estimate, unname(coef(fit, s = 1)[c("x1", "x2")]))
  all <- generics::tidy(fit, s = 1, intercepts = TRUE)
  expect_equal(nrow(all), 34 + 2)
  expect_identical(all$term[1:2], c("(Intercept):1", "(Intercept):2"))
  expect_equal(all$estimate, unname(coef(fit, s = 1)))
  # no covariates: no rows, unless the intercepts are asked for
  f0 <- lomvara(y ~ 1, data = karate_sim, network = karate, node = "node", lambda = c(2, 1))
  expect_identical(nrow(generics::tidy(f0)), 0L)
  expect_identical(names(generics::tidy(f0)), names(td)[1:5])
  expect_equal(nrow(generics::tidy(f0, intercepts = TRUE)), 2 * 34)
  expect_error(generics::tidy(fit, s = 3), "`s`")
  expect_error(generics::tidy(fit, intercepts = NA), "`intercepts`")
  expect_error(generics::tidy(fit, conf.int = TRUE), "tidy\\(\\)")
})

test_that("tidy uses the standard errors that summary gives", {
  # a fit whose summary has a glm-style coefficient table
  se_fit <- structure(fit, class = c("lomvara_with_se", class(fit)))
  summary.lomvara_with_se <- function(object, s = NULL, ...) {
    out <- NextMethod()
    est <- out$coefficients
    se <- abs(est) / 4 + seq_along(est) / 100
    out$coefficients <- cbind(Estimate = est, `Std. Error` = se, `z value` = est / se,
                              `Pr(>|z|)` = 2 * stats::pnorm(-abs(est / se)))
    out
  }
  registerS3method("summary", "lomvara_with_se", summary.lomvara_with_se)
  td <- generics::tidy(se_fit, intercepts = TRUE)
  expect_identical(names(td), c("term", "step", "estimate", "lambda", "dev.ratio",
                                "std.error", "statistic", "p.value"))
  for (k in 1:3) {
    tab <- summary(se_fit, s = fit$lambda[k])$coefficients
    rows <- td[td$step == k & td$term %in% c("x1", "x2"), ]
    expect_equal(rows$std.error, unname(tab[rows$term, 2]))
    expect_equal(rows$statistic, unname(tab[rows$term, 3]))
    expect_equal(rows$p.value, unname(tab[rows$term, 4]))
  }
  # intercept rows have none
  expect_true(all(is.na(td$std.error[grepl("^\\(Intercept\\)", td$term)])))
})

test_that("glance: one row per lambda with the fit's likelihood and information criteria", {
  gl <- generics::glance(fit)
  expect_identical(names(gl), c("lambda", "step", "nobs", "df", "deviance", "dev.ratio",
                                "logLik", "AIC", "BIC"))
  expect_equal(gl$lambda, fit$lambda)
  expect_equal(gl$nobs, rep(34L, 3))
  expect_equal(gl$df, fit$df)
  expect_equal(gl$deviance, unname(deviance(fit)))
  for (k in 1:3) {
    ll <- logLik(fit, s = fit$lambda[k])
    expect_equal(gl$logLik[k], as.numeric(ll))
    expect_equal(gl$AIC[k], stats::AIC(ll))
    expect_equal(gl$BIC[k], stats::BIC(ll))
  }
  expect_equal(nrow(generics::glance(fb, s = 0.5)), 1L)
})

test_that("augment: the data with fitted values and residuals at one lambda", {
  au <- generics::augment(fit, s = 1)
  expect_identical(names(au), c("y", "x1", "x2", ".node", ".fitted", ".resid"))
  expect_equal(au$.fitted + au$.resid, karate_sim$y)    # gaussian: y = fitted + residual
  expect_identical(au$.node, as.character(karate_sim$node))
  # user data, one row per observation, and the response scale
  ab <- generics::augment(fb, data = karate_sim, s = 0.5, type.predict = "response",
                          type.residuals = "response")
  expect_equal(ab$.fitted, stats::plogis(unname(predict(fb, s = 0.5))))
  expect_equal(ab$.resid, karate_sim$case - ab$.fitted)
  expect_equal(ab$alpha, karate_sim$alpha)
  expect_error(generics::augment(fit), "`s`")
  expect_error(generics::augment(fit, s = 3), "`s`")
  expect_error(generics::augment(fit, data = karate_sim[-1, ], s = 1), "`data`")
  expect_error(generics::augment(fit, s = 1, foo = 1), "augment\\(\\)")
})

test_that("augment with newdata predicts for new rows", {
  nd <- karate_sim[c(2, 7), ]
  an <- generics::augment(fit, newdata = nd, node = "node", s = 1)
  expect_equal(an$.fitted, unname(predict(fit, newdata = nd, node = "node", s = 1)))
  expect_identical(an$.node, c("2", "7"))
  expect_false(".resid" %in% names(an))
  # a new node given by its links
  new <- data.frame(x1 = 0, x2 = 1)
  an <- generics::augment(fit, newdata = new, node = "35", s = 1,
                          newlinks = data.frame(from = 35, to = c(1, 2)))
  expect_equal(an$.fitted, unname(predict(fit, newdata = new, node = "35", s = 1,
                                          newlinks = data.frame(from = 35, to = c(1, 2)))))
  # fits by the x / y interface take the covariates from the columns
  X <- as.matrix(karate_sim[, c("x1", "x2")])
  fx <- lomvara(X, karate_sim$y, network = karate, node = karate_sim$node, lambda = 1)
  ax <- generics::augment(fx, newdata = nd, node = c("2", "7"))
  expect_equal(ax$.fitted, an_ref <- unname(predict(fx, newx = X[c(2, 7), ], node = c("2", "7"))))
  expect_error(generics::augment(fx, newdata = nd[, "x1", drop = FALSE], node = c("2", "7")),
               "`newdata`.*x2")
  expect_error(generics::augment(fit, newdata = nd, node = "node", s = 1, type.residuals = "response"),
               "`type.residuals`")
  expect_error(generics::augment(fit, newdata = nd, node = "node", s = 1, foo = 2), "augment\\(\\).*`foo`")
  expect_error(generics::augment(fit, data = nd, newdata = nd, s = 1), "`data`")
})

test_that("tidy and glance of cross-validated fits are glmnet's", {
  td <- generics::tidy(cv)
  expect_identical(names(td), c("lambda", "estimate", "std.error", "conf.low", "conf.high", "df"))
  expect_equal(td$lambda, cv$lambda)
  expect_equal(td$estimate, cv$cvm)
  expect_equal(td$std.error, cv$cvsd)
  expect_equal(td$conf.high - td$conf.low, 2 * cv$cvsd)
  expect_equal(td$df, cv$lomvara.fit$df)
  gl <- generics::glance(cv)
  expect_equal(unlist(gl), c(lambda.min = cv$lambda.min, lambda.1se = cv$lambda.1se, nobs = 34))
})
