# model.frame, model.matrix, formula, terms and update of fits.

d <- karate_sim
d$group <- factor(rep(c("a", "b", "c"), length.out = 34))
d$x1[c(3, 8)] <- NA   # dropped by na.omit, as in lm
fit <- lomvara(y ~ x1 + group, data = d, network = karate, node = "node",
               subset = x2 == 0 | node < 30, lambda = c(2, 0.5))

test_that("model.frame and model.matrix are those of lm on the same call", {
  ref <- lm(y ~ x1 + group, data = d, subset = x2 == 0 | node < 30)
  mf <- model.frame(fit)
  expect_equal(nrow(mf), fit$nobs)
  expect_equal(mf, model.frame(ref), ignore_attr = TRUE)
  expect_identical(rownames(mf), rownames(model.frame(ref)))
  X <- model.matrix(fit)
  Xref <- model.matrix(ref)
  expect_equal(unclass(X), Xref[, -1], ignore_attr = TRUE)
  expect_identical(colnames(X), c("x1", "groupb", "groupc"))
  # the covariates as the fit used them
  expect_equal(unname(unclass(X)), unname(fit$x), ignore_attr = TRUE)
})

test_that("fits by the x / y interface: model.matrix is the stored x, no formula", {
  X <- as.matrix(karate_sim[, c("x1", "x2")])
  fx <- lomvara(X, karate_sim$y, network = karate, node = karate_sim$node, lambda = 1)
  expect_identical(model.matrix(fx), fx$x)
  expect_equal(unname(model.matrix(fx)), unname(X))
  expect_error(model.frame(fx), "`formula`.*x / y")
  expect_error(formula(fx), "`x`.*no formula")
  expect_error(terms(fx), "`x`.*no formula")
  expect_error(update(fx, . ~ . + x3), "`formula.`")
  # other arguments update as usual
  fx2 <- update(fx, lambda = 2)
  expect_equal(fx2$lambda, 2)
  expect_equal(coef(fx2), coef(lomvara(X, karate_sim$y, network = karate,
                                       node = karate_sim$node, lambda = 2)))
})

test_that("formula and terms are the fit's", {
  expect_identical(formula(fit), y ~ x1 + group, ignore_formula_env = TRUE)
  # the formula keeps the environment it was written in
  here <- environment()
  f <- lomvara(y ~ x1, data = karate_sim, network = karate, node = "node", lambda = 1)
  expect_identical(environment(formula(f)), here)
  expect_s3_class(terms(fit), "terms")
  expect_identical(attr(terms(fit), "term.labels"), c("x1", "group"))
})

test_that("update changes the call and evaluates it again", {
  f2 <- update(fit, . ~ . - group, lambda = 1)
  direct <- lomvara(y ~ x1, data = d, network = karate, node = "node",
                    subset = x2 == 0 | node < 30, lambda = 1)
  expect_equal(coef(f2), coef(direct))
  expect_identical(formula(f2), y ~ x1, ignore_formula_env = TRUE)
  cl <- update(fit, subset = NULL, evaluate = FALSE)
  expect_true(is.call(cl))
  expect_null(cl$subset)
  expect_equal(eval(cl)$nobs, 32L)           # all rows but the two with NA
  # a new argument is added, a changed one replaced
  cl <- update(fit, ridge = 0.1, lambda = 3, evaluate = FALSE)
  expect_identical(cl$ridge, 0.1)
  expect_identical(cl$lambda, 3)
  # the data are found where the caller sees them, as update.default does
  refit <- function() {
    local_data <- karate_sim
    f <- lomvara(y ~ x1, data = local_data, network = karate, node = "node", lambda = 1)
    update(f, lambda = 0.5)
  }
  expect_equal(refit()$lambda, 0.5)
})

test_that("cross-validated fits: accessors of the fit to all data, update runs again", {
  cv <- cv_lomvara(y ~ x1, data = karate_sim, network = karate, node = "node",
                   lambda = c(2, 0.5), foldid = rep(1:3, length.out = 34))
  expect_identical(formula(cv), y ~ x1, ignore_formula_env = TRUE)
  expect_identical(terms(cv), terms(cv$lomvara.fit))
  expect_equal(model.matrix(cv), model.matrix(cv$lomvara.fit))
  expect_equal(nrow(model.frame(cv)), 34L)
  cv2 <- update(cv, . ~ . + x2, foldid = rep(1:2, length.out = 34))
  expect_s3_class(cv2, "cv_lomvara")
  expect_identical(rownames(cv2$lomvara.fit$beta), c("x1", "x2"))
  expect_identical(sort(unique(cv2$foldid)), 1:2)
  # the fit inside the cross-validation has its formula as an unnamed argument
  f <- update(cv$lomvara.fit, . ~ . + x2)
  expect_identical(rownames(f$beta), c("x1", "x2"))
})

test_that("the accessors refuse arguments they do not use", {
  expect_error(model.frame(fit, data = d), "model.frame\\(\\)")
  expect_error(model.matrix(fit, foo = 1), "model.matrix\\(\\)")
  expect_error(formula(fit, 1), "formula\\(\\)")
  expect_error(terms(fit, foo = 1), "terms\\(\\)")
})

test_that("model.frame says so when the data have changed since the fit", {
  dd <- karate_sim
  f <- lomvara(y ~ x1, data = dd, network = karate, node = "node", lambda = 1)
  dd <- dd[-1, ]
  expect_error(model.frame(f), "`formula`.*changed")
  rm(dd)
  expect_error(model.frame(f), "`formula`.*cannot be evaluated")
  # the covariates do not need the data
  expect_equal(unname(model.matrix(f)), unname(as.matrix(karate_sim["x1"])))
})
