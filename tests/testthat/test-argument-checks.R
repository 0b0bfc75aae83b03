# Bad arguments that used to slip through (silently ignored, coerced to NA,
# or stopped deep inside by a message that names nothing) are refused at the
# boundary by a message naming the argument.

d <- lomvara::karate_sim
net <- lomvara::karate
X <- as.matrix(d[, c("x1", "x2")])

test_that("bad arguments of the fit functions are refused by name", {
  cases <- list(
    list(quote(lomvara(X, d$y, network = net, node = d$node, lamda = 1)),
         "unknown argument to lomvara\\(\\): `lamda`"),
    list(quote(lomvara(X, network = net, node = d$node)), "^`y` is missing"),
    list(quote(lomvara(y ~ x1, data = d[0, ], network = net, node = "node")),
         "^`y` has no observations"),
    list(quote(lomvara(y ~ x1, data = as.matrix(d), network = net, node = "node")),
         "^`data` must be a data frame"),
    list(quote(lomvara(y ~ x1, data = "d", network = net, node = "node")),
         "^`data` must be a data frame"),
    list(quote(lomvara(X, d$y, network = net, node = d$node, nlambda = 1e9)),
         "^`nlambda` must be a single whole number between 1 and 10000"),
    list(quote(lomvara(X, d$y, network = net, node = d$node, control = list(1e-6))),
         "^`control` must be a list made by lomvara_control\\(\\).*unnamed"),
    list(quote(lomvara(X, d$y, network = net, node = d$node, control = list(tolerance = 1))),
         "^`control` .*not: tolerance"),
    list(quote(lomvara(X, d$y, network = net, node = d$node, control = as.data.frame(X))),
         "^`control` must be a list made by lomvara_control"),
    list(quote(lomvara_control(max_iter = 1e10)),
         "^`max_iter` must be a single whole number between 1 and 2147483647"),
    list(quote(lomvara_control(dense_hessian_max = -1)), "^`dense_hessian_max` must be"),
    list(quote(lomvara_control(keep_analysis = "yes")), "^`keep_analysis` must be TRUE or FALSE"),
    list(quote(cv_lomvara(X, d$y, network = net, node = d$node, lambda = 1,
                          foldid = rep(1:2, 17), nfolds = "ten")),
         "^`nfolds` must be a single whole number")
  )
  for (case in cases) {
    expect_error(suppressWarnings(eval(case[[1]])), case[[2]], info = deparse(case[[1]])[1])
  }
})

test_that("bad arguments of predict() are refused by name", {
  fit <- lomvara(X, d$y, network = net, node = d$node, lambda = c(2, 1))
  cases <- list(
    list(quote(predict(fit, s = Inf)), "^`s` must be one or more non-negative lambda values"),
    list(quote(predict(fit, newx = X[1:2, ], node = sum)), "^`node` must be a vector of node names"),
    list(quote(predict(fit, newx = X[1:2, ], node = c("1", NA))), "^`node` must be a vector of node names"),
    list(quote(predict(fit, newx = X[1, , drop = FALSE], node = "35", newlinks = new.env())),
         "^`newlinks` must be an edge list")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]])[1])
  }
})

test_that("the arguments that lomvara() forwards are still accepted", {
  fit <- lomvara(y ~ x1, data = d, network = net, node = "node", lambda = c(2, 1),
                 control = list(tol = 1e-8), nlambda = 10000)
  expect_s3_class(fit, "lomvara")
  cv <- cv_lomvara(X, d$y, network = net, node = d$node, lambda = c(2, 1),
                   foldid = rep(1:2, 17), nfolds = 2, progress = FALSE)
  expect_s3_class(cv, "cv_lomvara")
})
