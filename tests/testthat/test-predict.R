# Prediction, in particular for nodes without data.

test_that("on a path observed at its ends, unobserved intercepts interpolate linearly", {
  A <- path_adjacency(5)
  y <- c(`1` = 1, `5` = 3)
  lam <- 2
  fit <- lomvara(NULL, y, network = A, node = names(y), lambda = lam)
  # two nodes joined through three unobserved ones: effective weight 1/4
  gap <- (y[[1]] - y[[2]]) / (1 + 2 * lam / 4)
  a1 <- (sum(y) + gap) / 2
  a5 <- (sum(y) - gap) / 2
  expect_equal(unname(coef(fit)), a1 + (0:4) / 4 * (a5 - a1), tolerance = 1e-10)
  expect_equal(unname(predict(fit, node = c("3", "1"))), c((a1 + a5) / 2, a1), tolerance = 1e-10)
})

test_that("new nodes take the penalty-minimising intercepts given their links", {
  A <- path_adjacency(5)
  y <- c(1, 4, 2, 0, 5)
  fit <- lomvara(NULL, y, network = A, node = 1:5, lambda = 0.5)
  a <- coef(fit)
  links <- data.frame(from = c("u", "u", "v", "w"), to = c("2", "4", "u", "5"), weight = c(1, 3, 2, 1))
  pr <- predict(fit, node = c("u", "v", "w", "z"), newlinks = rbind(links, data.frame(from = "z", to = "z", weight = 1)))
  # u: weighted mean of 2 and 4 (v hangs off u only, so it equals u); w copies 5
  expect_equal(unname(pr[1:3]), unname(c((a[2] + 3 * a[4]) / 4, (a[2] + 3 * a[4]) / 4, a[5])))
  # z has no link to the network: the mean intercept of the observed nodes
  expect_equal(unname(pr[4]), mean(a))
  expect_error(predict(fit, node = "u", newlinks = data.frame("1", "2")), "`newlinks`")
  expect_error(predict(fit, node = "q"), "`node`")
})

test_that("a component without observations gets the mean observed intercept", {
  net <- network_laplacian(cbind(c(1, 2, 4), c(2, 3, 5)))
  fit <- lomvara(NULL, c(0, 1, 5), network = net, node = 1:3, lambda = 1)
  expect_equal(unname(coef(fit)[4:5]), rep(mean(coef(fit)[1:3]), 2))
})

test_that("link and response scales, covariates and held-out nodes", {
  d <- karate_sim
  cases <- list(gaussian = list(y ~ x1 + x2, identity), binomial = list(case ~ x1 + x2, plogis),
                cox = list(survival::Surv(time, status) ~ x1 + x2, exp))
  for (fam in names(cases)) {
    fit <- lomvara(cases[[fam]][[1]], data = d[-(1:3), ], network = karate, node = "node",
                   family = fam, lambda = c(2, 1))
    link <- predict(fit, newdata = d[1:3, ], node = "node")
    a <- fit$alpha[c("1", "2", "3"), ]
    expect_equal(unname(link), unname(a + as.matrix(d[1:3, c("x1", "x2")]) %*% fit$beta), info = fam)
    expect_equal(predict(fit, newdata = d[1:3, ], node = d$node[1:3], type = "response"),
                 cases[[fam]][[2]](link), info = fam)
    # observed nodes: the fitted linear predictors
    expect_equal(unname(predict(fit, newdata = d[-(1:3), ], node = "node", s = 1)),
                 unname(predict(fit, s = 1)), info = fam)
  }
  expect_error(predict(fit, node = "1"), "`newdata`")
  expect_error(predict(fit, s = -1), "`s`")
})

test_that("s between path values interpolates linearly in lambda, exact = TRUE refits", {
  d <- karate_sim
  fit <- lomvara(y ~ x1 + x2, data = d, network = karate, node = "node", lambda = c(4, 1, 0.25))
  f <- (2.5 - 1) / (4 - 1)
  expect_equal(coef(fit, s = 2.5), f * coef(fit, s = 4) + (1 - f) * coef(fit, s = 1),
               ignore_attr = TRUE)
  expect_equal(predict(fit, newdata = d[1:2, ], node = "node", s = 2.5),
               f * predict(fit, newdata = d[1:2, ], node = "node", s = 4) +
                 (1 - f) * predict(fit, newdata = d[1:2, ], node = "node", s = 1),
               ignore_attr = TRUE)
  # beyond the ends: the end fits, as glmnet does
  expect_equal(coef(fit, s = 100), coef(fit, s = 4), ignore_attr = TRUE)
  ex <- coef(fit, s = 2.5, exact = TRUE)
  ref <- coef(lomvara(y ~ x1 + x2, data = d, network = karate, node = "node", lambda = 2.5))
  expect_equal(ex, ref, tolerance = 1e-8, ignore_attr = TRUE)
  # quantities that cannot be interpolated honestly are refused off the path
  expect_error(fitted(fit, s = 2.5), "`s` must be lambda values of the fit")
  expect_error(logLik(fit, s = 2.5), "`s`")
  fb <- lomvara(case ~ x1, data = d, network = karate, node = "node", family = "binomial", lambda = 1)
  cls <- predict(fb, newdata = d[1:5, ], node = "node", type = "class")
  expect_equal(unname(cls), as.numeric(predict(fb, newdata = d[1:5, ], node = "node",
                                               type = "response") > 0.5))
  expect_error(predict(fit, type = "class"), "`type` \"class\" is for binomial")
  expect_equal(predict(fit, type = "coefficients", s = 1), coef(fit, s = 1))
  expect_error(predict(fit, interval = "confidence"), "unknown argument to predict.lomvara\\(\\): `interval`")
})

test_that("the x / y interface predicts from newx", {
  X <- as.matrix(karate_sim[, c("x1", "x2")])
  fit <- lomvara(X, karate_sim$y, network = karate, node = karate_sim$node, lambda = 1)
  expect_equal(unname(predict(fit, newx = X[5:6, ], node = 5:6)), unname(fitted(fit)[5:6]))
  expect_error(predict(fit, newx = X[, 1, drop = FALSE], node = 1:34), "`newx`")
})
