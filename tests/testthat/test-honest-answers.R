# Inputs that used to be dropped or misread without a word, and failures that
# used to be reported in words no user could act on: each is now honoured, or
# refused with a message that names the argument.

d <- karate_sim
surv <- survival::Surv

test_that("offsets in the formula and as an argument are added to the linear predictor", {
  set.seed(2)
  dd <- transform(d, e = exp(stats::runif(34, -1, 1)))
  lam <- c(2, 0.5)
  for (engine in c("dense", "sparse")) {
    plain <- lomvara(y ~ x1, data = dd, network = karate, node = "node", lambda = lam, engine = engine)
    off <- lomvara(y ~ x1 + offset(log(e)), data = dd, network = karate, node = "node",
                   lambda = lam, engine = engine)
    shifted <- lomvara(I(y - log(e)) ~ x1, data = dd, network = karate, node = "node",
                       lambda = lam, engine = engine)
    arg <- lomvara(y ~ x1, data = dd, network = karate, node = "node", offset = log(e),
                   lambda = lam, engine = engine)
    expect_false(isTRUE(all.equal(coef(off), coef(plain))), info = engine)
    expect_equal(coef(off), coef(shifted), tolerance = 1e-10, info = engine)
    expect_equal(coef(arg), coef(off), tolerance = 1e-10, info = engine)
    # both at once add up, as in glm
    both <- lomvara(y ~ x1 + offset(log(e)), data = dd, network = karate, node = "node",
                    offset = log(e), lambda = lam, engine = engine)
    twice <- lomvara(I(y - 2 * log(e)) ~ x1, data = dd, network = karate, node = "node",
                     lambda = lam, engine = engine)
    expect_equal(coef(both), coef(twice), tolerance = 1e-10, info = engine)
    # predictions take the offset of the new data
    p1 <- predict(off, newdata = dd[1:3, ], node = "node", s = 0.5)
    expect_equal(unname(p1), unname(predict(shifted, newdata = dd[1:3, ], node = "node", s = 0.5) +
                                    log(dd$e[1:3])), tolerance = 1e-10)
  }
})

test_that("survival specials are taken or refused by name, never turned into covariates", {
  dd <- transform(d, sex = rep(1:2, 17), id = rep(1:17, 2))
  expect_error(lomvara(surv(time, status) ~ x1 + cluster(id), data = dd, network = karate,
                       node = "node", family = "cox"), "`formula` has cluster\\(\\)")
  expect_error(lomvara(surv(time, status) ~ x1 + frailty(id), data = dd, network = karate,
                       node = "node", family = "cox"), "frailty\\(\\)")
  expect_error(lomvara(y ~ x1 + strata(sex), data = dd, network = karate, node = "node"),
               "strata\\(\\), which only family = \"cox\"")
})

test_that("rows are matched to nodes by name, never silently by position", {
  sorted <- d[order(d$y), ]
  rownames(sorted) <- NULL
  by_name <- lomvara(y ~ x1, data = sorted, network = karate, node = "node", lambda = 1)
  ref <- lomvara(y ~ x1, data = d, network = karate, node = "node", lambda = 1)
  expect_equal(coef(by_name), coef(ref), tolerance = 1e-10)
  expect_error(lomvara(y ~ x1, data = sorted, network = karate, lambda = 1),
               "`node` is missing.*not matched to nodes by position")
  expect_error(lomvara(as.matrix(d[, "x1", drop = FALSE]), d$y, network = karate, lambda = 1),
               "`node` is missing")
  # saying so explicitly matches by network order
  L <- network_laplacian(karate)
  ord <- d[match(rownames(L), d$node), ]
  rownames(ord) <- NULL
  explicit <- lomvara(y ~ x1, data = ord, network = karate, node = rownames(L), lambda = 1)
  expect_equal(coef(explicit), coef(ref), tolerance = 1e-10)
  # row names that are node names still match by name
  named <- sorted
  rownames(named) <- named$node
  expect_equal(coef(lomvara(y ~ x1, data = named, network = karate, lambda = 1)), coef(ref),
               tolerance = 1e-10)
})

test_that("numeric node ids are matched by value, never through scientific notation", {
  net <- data.frame(from = c(100000L, 100001L), to = c(100001L, 100002L))
  dd <- data.frame(node = c(1e5, 100001, 100002), y = c(1, 2, 4))
  fit <- lomvara(y ~ 1, data = dd, network = net, node = "node", lambda = 1)
  expect_equal(names(coef(fit))[1], "(Intercept):100000")
  expect_equal(unname(predict(fit, node = 1e5)), unname(coef(fit)[1]))
})

test_that("a Cox fit running off to infinity is reported, not presented as converged", {
  # the only event has the largest covariate and the earliest time
  x <- seq(-1, 1, length.out = 34)
  dd <- data.frame(node = 1:34, x1 = x, time = c(seq(10, 2, length.out = 33), 1),
                   status = c(rep(0, 33), 1))
  dd$x1[34] <- 3
  ref <- suppressWarnings(survival::coxph(surv(time, status) ~ x1, data = dd, ties = "breslow"))
  for (engine in c("dense", "sparse")) {
    expect_warning(
      fit <- lomvara(surv(time, status) ~ x1, data = dd, network = karate, node = "node",
                     family = "cox", lambda = 10, engine = engine),
      "keeps increasing as the coefficients of x1")
    expect_false(fit$converged, info = engine)
  }
})

test_that("na.exclude pads fitted values, residuals and predictions with NA", {
  dd <- d
  dd$x1[c(3, 10, 20)] <- NA
  fit <- lomvara(y ~ x1, data = dd, network = karate, node = "node", lambda = 1,
                 na.action = stats::na.exclude)
  expect_equal(fit$nobs, 31L)
  for (v in list(fitted(fit), residuals(fit), predict(fit))) {
    expect_length(v, 34)
    expect_identical(unname(which(is.na(v))), c(3L, 10L, 20L))
  }
  omit <- lomvara(y ~ x1, data = dd, network = karate, node = "node", lambda = 1)
  expect_length(fitted(omit), 31)
})

test_that("all responses equal: nothing explained of a zero null deviance", {
  dd <- transform(d, y = 2)
  fit <- lomvara(y ~ 1, data = dd, network = karate, node = "node", lambda = c(1, 0.1))
  expect_equal(fit$nulldev, 0)
  expect_equal(fit$dev.ratio, c(0, 0))
  expect_output(print(fit), "0")
  expect_false(any(grepl("Inf", capture.output(print(fit)))))
})

test_that("sigma() is the residual scale from the effective degrees of freedom", {
  fit <- lomvara(y ~ x1 + x2, data = d, network = karate, node = "node", lambda = c(4, 1))
  expect_equal(unname(sigma(fit, s = 1)), sqrt(fit$deviance[2] / (34 - fit$df[2])))
  big <- lomvara(y ~ x1 + x2, data = d, network = karate, node = "node", lambda = 1e7)
  expect_equal(unname(sigma(big)), sigma(lm(y ~ x1 + x2, data = d)), tolerance = 1e-5)
  fb <- lomvara(case ~ x1, data = d, network = karate, node = "node", family = "binomial", lambda = 1)
  expect_error(sigma(fb), "no scale")
})

test_that("a Cox fit with ridge = 0 on the dense engine reports its degrees of freedom", {
  for (engine in c("dense", "sparse")) {
    f <- lomvara(surv(time, status) ~ x1, data = d, network = karate, node = "node", family = "cox",
                 lambda = c(2, 0.5), ridge = 0, engine = engine)
    expect_true(all(is.finite(f$df)), info = engine)
    expect_true(all(f$converged), info = engine)
  }
  dn <- lomvara(surv(time, status) ~ x1, data = d, network = karate, node = "node", family = "cox",
                lambda = 2, ridge = 0, engine = "dense")
  dr <- lomvara(surv(time, status) ~ x1, data = d, network = karate, node = "node", family = "cox",
                lambda = 2, engine = "dense")
  # on a connected network the default ridge touches nothing: same fit, same df
  expect_equal(coef(dn), coef(dr), tolerance = 1e-6)
  expect_equal(dn$df, dr$df, tolerance = 1e-6)
})

test_that("the default ridge leaves fits on connected networks with identified levels alone", {
  lam <- c(8, 2, 0.5)
  for (fam in c("binomial", "cox")) {
    form <- if (fam == "binomial") case ~ x1 + x2 else surv(time, status) ~ x1 + x2
    a <- lomvara(form, data = d, network = karate, node = "node", family = fam, lambda = lam)
    b <- lomvara(form, data = d, network = karate, node = "node", family = fam, lambda = lam,
                 ridge = 0)
    expect_equal(coef(a), coef(b), tolerance = 1e-6, info = fam)
  }
  # a very large lambda gives glm's intercept, not 0
  g <- lomvara(case ~ x1, data = d, network = karate, node = "node", family = "binomial",
               lambda = 1e8)
  ref <- stats::glm(case ~ x1, data = d, family = stats::binomial)
  expect_equal(unname(coef(g)[1:34]), rep(unname(coef(ref)[1]), 34), tolerance = 1e-5)
})

test_that("the default ridge equals mgcv on Columbus crime data (connected districts)", {
  skip_if_not_installed("mgcv")
  data("columb", package = "mgcv", envir = environment())
  data("columb.polys", package = "mgcv", envir = environment())
  columb$high <- as.numeric(columb$crime > stats::median(columb$crime))
  sm <- mgcv::smoothCon(mgcv::s(district, bs = "mrf", xt = list(polys = columb.polys)),
                        data = columb, knots = NULL, absorb.cons = FALSE)[[1]]
  L <- sm$S[[1]]
  dimnames(L) <- list(levels(columb$district), levels(columb$district))
  # mgcv needs more rows than coefficients: every district observed twice
  two <- rbind(columb, columb)
  for (lam in c(0.5, 2, 8)) {
    one <- lomvara(high ~ income, data = columb, network = L, node = "district",
                   family = "binomial", lambda = lam)
    one0 <- lomvara(high ~ income, data = columb, network = L, node = "district",
                    family = "binomial", lambda = lam, ridge = 0)
    expect_equal(coef(one), coef(one0), tolerance = 1e-8, info = lam)
    ours <- lomvara(high ~ income, data = two, network = L, node = "district",
                    family = "binomial", lambda = lam)
    ref <- mgcv::gam(high ~ income + s(district, bs = "mrf", xt = list(penalty = L)),
                     data = two, family = stats::binomial, sp = lam,
                     control = mgcv::gam.control(scalePenalty = FALSE, epsilon = 1e-12))
    expect_equal(unname(coef(ours)["income"]), unname(coef(ref)["income"]), tolerance = 1e-6,
                 info = lam)
    expect_equal(unname(fitted(ours)), unname(fitted(ref)), tolerance = 1e-6, info = lam)
  }
})

test_that("covariates the intercepts make unidentifiable are refused by name, whichever engine", {
  dd <- transform(d, const = 1, twice = 2 * x1)
  for (engine in c("dense", "sparse")) {
    run <- capture_run(lomvara(y ~ x1 + const, data = dd, network = karate, node = "node",
                               lambda = 1, engine = engine))
    expect_match(conditionMessage(run$error), "`const`")
    expect_identical(run$output, character(0))
    expect_error(lomvara(y ~ x1 + twice, data = dd, network = karate, node = "node",
                         lambda = 1, engine = engine), "`twice`")
  }
  # a covariate equal to a component indicator
  net <- rbind(karate, data.frame(from = 35:36, to = 36:37))
  d2 <- rbind(d[, c("node", "y", "x1")], data.frame(node = 35:37, y = 1:3, x1 = 0))
  d2$part <- as.numeric(d2$node > 34)
  expect_error(lomvara(y ~ x1 + part, data = d2, network = net, node = "node", lambda = 1),
               "`part`")
})

test_that("lambda = 0 with one observation per node is explained; one bad lambda does not sink the path", {
  for (engine in c("dense", "sparse")) {
    expect_error(lomvara(y ~ x1, data = d, network = karate, node = "node", lambda = 0,
                         engine = engine),
                 "`lambda` cannot be 0 here: .*one observation per node")
    expect_warning(
      fit <- lomvara(y ~ x1, data = d, network = karate, node = "node", lambda = c(1, 0),
                     engine = engine),
      "failed at lambda = 0 \\(coefficients NA\\)")
    expect_true(all(is.finite(coef(fit, s = 1))))
    expect_true(all(is.na(fit$beta[, 2])))
    expect_identical(fit$converged, c(TRUE, FALSE))
  }
  # without covariates lambda = 0 fits every observation exactly
  free <- lomvara(y ~ 1, data = d, network = karate, node = "node", lambda = 0)
  expect_equal(unname(fitted(free)), d$y, tolerance = 1e-8)
})

test_that("an ill-conditioned closed-form fit says so rather than asking for more iterations", {
  run <- function(engine, lambda) {
    msgs <- character()
    res <- withCallingHandlers(
      tryCatch(lomvara(y ~ x1 + x2, data = d, network = karate, node = "node", lambda = lambda,
                       engine = engine), error = function(e) e),
      warning = function(w) {
        msgs <<- c(msgs, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    c(msgs, if (inherits(res, "error")) conditionMessage(res))
  }
  dense <- run("dense", c(1, 1e12))
  expect_length(dense, 1L)
  expect_match(dense, "did not converge at lambda = 1e\\+12 .*too ill-conditioned at that lambda")
  sparse <- run("sparse", c(1, 1e12))
  expect_gte(length(sparse), 1L)
  expect_true(all(grepl("lambda = 1e\\+12.*(singular|ill-conditioned)", sparse)))
  expect_false(any(grepl("max_iter", c(dense, sparse))))
})

test_that("links of new nodes are read by column name, as networks are", {
  fit <- lomvara(y ~ x1 + x2, data = d[-12, ], network = karate, node = "node", lambda = 1)
  nd <- data.frame(x1 = 0, x2 = 1)
  by_pos <- predict(fit, newdata = nd, node = "35", newlinks = data.frame(35, c(1, 3), c(1, 2)))
  by_name <- predict(fit, newdata = nd, node = "35",
                     newlinks = data.frame(weight = c(1, 2), from = 35, to = c(1, 3)))
  expect_equal(by_name, by_pos)
  expect_error(predict(fit, newdata = nd, node = "35", newlinks = data.frame(from = 35, x = 1)),
               "`newlinks`")
})

test_that("a Cox fit with an isolated node holding the earliest event is neither zero nor derailed", {
  # 300 nodes on a path and one isolated node, whose only observation is the
  # earliest event of all
  n <- 301
  net <- data.frame(from = 1:299, to = 2:300)
  set.seed(6)
  dd <- data.frame(node = 1:n, x = stats::rnorm(n))
  dd$time <- stats::rexp(n, exp(0.5 * dd$x))
  dd$status <- stats::rbinom(n, 1, 0.8)
  dd$time[n] <- min(dd$time) / 2
  dd$status[n] <- 1
  fit <- lomvara(surv(time, status) ~ x, data = dd, network = net, nodes = 1:n, node = "node",
                 family = "cox", lambda = c(1, 0.01))
  expect_true(all(fit$converged))
  expect_true(all(fit$beta != 0))
  expect_true(all(apply(fit$alpha, 2, stats::sd) > 0))
  # the isolated node's level is held by the ridge only: large, but finite
  expect_gt(coef(fit, s = 0.01)["(Intercept):301"], 2)
})
