# Cox regression as survival analysts meet it: tie handling, strata,
# (start, stop] data and case weights in the partial likelihood; survival
# curves, the prediction types of predict.coxph and the concordance of fits,
# checked against survival::coxph fitted to the same model.

library(survival)

# Survival data on the karate network: several rows per member with tied
# times, two strata, (start, stop] intervals whose ends come from arithmetic
# (so that some differ from others by rounding only) and case weights.
cox_fixture <- function(seed = 11) {
  set.seed(seed)
  node <- rep(1:34, each = 2)
  n <- length(node)
  x1 <- stats::rnorm(n)
  x2 <- stats::rbinom(n, 1, 0.5)
  time <- round(stats::rexp(n, exp(0.6 * x1 - 0.4 * x2) / 4)) + 1
  start <- pmax(0, time - round(stats::runif(n, 0.5, 4)) + 0.1 + 0.2 - 0.3)
  data.frame(node = node, x1 = x1, x2 = x2, time = time, start = start,
             status = stats::rbinom(n, 1, 0.75), s = rep(c("a", "b", "b"), length.out = n),
             w = round(stats::runif(n, 0.5, 2), 2))
}

# The models compared with coxph: formula, weighted or not, ties.
cox_cases <- list(
  efron = list(f = Surv(time, status) ~ x1 + x2, weighted = FALSE, ties = "efron"),
  breslow = list(f = Surv(time, status) ~ x1 + x2, weighted = FALSE, ties = "breslow"),
  strata = list(f = Surv(time, status) ~ x1 + x2 + strata(s), weighted = FALSE, ties = "efron"),
  counting = list(f = Surv(start, time, status) ~ x1 + x2, weighted = FALSE, ties = "efron"),
  weights = list(f = Surv(time, status) ~ x1 + x2, weighted = TRUE, ties = "efron"),
  weights_breslow = list(f = Surv(time, status) ~ x1 + x2, weighted = TRUE, ties = "breslow"),
  everything = list(f = Surv(start, time, status) ~ x1 + x2 + strata(s), weighted = TRUE,
                    ties = "efron")
)

coded_response <- function(y, w = rep(1, NROW(y)), strata = NULL, ties = "efron") {
  r <- lomvara_family("cox")$response(y, w, strata)
  r$ties <- ties
  r
}

test_that("the partial likelihood of each model is coxph's at coxph's coefficients", {
  d <- cox_fixture()
  expect_gt(anyDuplicated(d$time[d$status == 1]), 0)
  for (nm in names(cox_cases)) {
    cs <- cox_cases[[nm]]
    d$ww <- if (cs$weighted) d$w else 1
    ref <- coxph(cs$f, data = d, weights = ww, ties = cs$ties)
    st <- if (grepl("strata", deparse(cs$f))) d$s
    r <- coded_response(stats::model.frame(cs$f, d)[[1L]], d$ww, st, cs$ties)
    eta <- drop(as.matrix(d[, c("x1", "x2")]) %*% coef(ref))
    ct <- lomvara:::cox_terms(eta, r)
    expect_equal(ct$loglik, ref$loglik[2], tolerance = 1e-10, label = paste(nm, "loglik"))
    # coxph's estimate solves the score equations of its partial likelihood
    expect_lt(max(abs(crossprod(as.matrix(d[, c("x1", "x2")]), ct$gradient))), 1e-7,
              label = paste(nm, "score"))
    expect_equal(lomvara_family("cox")$residuals(eta, r, "martingale"),
                 unname(residuals(ref, "martingale")), tolerance = 1e-10,
                 label = paste(nm, "martingale residuals"))
    # the null log partial likelihood
    expect_equal(lomvara:::cox_terms(numeric(nrow(d)), r)$loglik, ref$loglik[1],
                 tolerance = 1e-10, label = paste(nm, "null"))
  }
})

test_that("the gradient and the Hessian diagonal are the derivatives of the partial likelihood", {
  d <- cox_fixture(seed = 3)
  set.seed(30)
  eta <- stats::rnorm(nrow(d))
  for (nm in c("efron", "everything", "weights_breslow")) {
    cs <- cox_cases[[nm]]
    mf <- stats::model.frame(cs$f, d)
    r <- coded_response(mf[[1L]], if (cs$weighted) d$w else rep(1, nrow(d)),
                        if (grepl("strata", deparse(cs$f))) d$s, cs$ties)
    ct <- lomvara:::cox_terms(eta, r)
    ll <- function(e) lomvara:::cox_terms(e, r)$loglik
    gr <- function(e) lomvara:::cox_terms(e, r)$gradient
    h <- 1e-5
    for (i in c(1, 7, 20, 41)) {
      up <- down <- eta
      up[i] <- eta[i] + h
      down[i] <- eta[i] - h
      expect_equal(ct$gradient[i], (ll(up) - ll(down)) / (2 * h), tolerance = 1e-6,
                   label = paste(nm, "gradient", i))
      expect_equal(ct$hess[i], -(gr(up)[i] - gr(down)[i]) / (2 * h), tolerance = 1e-7,
                   label = paste(nm, "Hessian", i))
    }
  }
})

test_that("the partial likelihood stays exact when exp(eta) spans any number of orders", {
  # Rows 1 and 2 share the risk set at time 1; row 3, with a linear
  # predictor larger by 700, enters later. A risk-set sum taken as a
  # difference of cumulative sums loses rows 1 and 2 under row 3.
  y <- Surv(c(0, 0, 1.5), c(1, 2, 3), c(1, 0, 1))
  eta <- c(0, 0, 700)
  for (ties in c("efron", "breslow")) {
    ct <- lomvara:::cox_terms(eta, coded_response(y, ties = ties))
    expect_equal(ct$loglik, -log(2), tolerance = 1e-12, label = ties)
    expect_equal(ct$gradient, c(0.5, -0.5, 0), tolerance = 1e-12, label = ties)
    expect_equal(ct$hess, c(0.25, 0.25, 0), tolerance = 1e-12, label = ties)
  }
  # Row 3, larger by 1500, leaves first: relative to it, the later risk sets
  # are below the smallest double.
  y <- Surv(c(2, 3, 1), c(1, 1, 1))
  ct <- lomvara:::cox_terms(c(0, 0, 1500), coded_response(y))
  expect_equal(ct$loglik, -log(2), tolerance = 1e-12)
  expect_equal(ct$gradient, c(0.5, -0.5, 0), tolerance = 1e-12)
  expect_equal(ct$hess, c(0.25, 0.25, 0), tolerance = 1e-12)
  expect_equal(ct$expected, c(0.5, 1.5, 1), tolerance = 1e-12)
  # tied events whose linear predictors differ by 1500, and a later risk set
  # of relative risk e^-1505: Efron's closed form
  y <- Surv(c(1, 1, 2), c(1, 1, 1))
  ct <- lomvara:::cox_terms(c(1500, 0, -5), coded_response(y))
  expect_equal(ct$loglik, -1500 - log(0.5), tolerance = 1e-12)
  expect_equal(ct$gradient, c(-1, 1, 0), tolerance = 1e-12)
  # (an eta of 1500 is itself known to about 1500 * 2e-16)
  expect_lt(max(abs(ct$hess)), 1e-11)
  expect_true(all(is.finite(unlist(ct))))
})

test_that("the family's state, deviance and log-likelihood agree with the log-domain terms", {
  # what the diagnostics of a fit use: the compiled sums, or the log-domain
  # terms where a risk set underflows in them
  fam <- lomvara_family("cox")
  d <- cox_fixture(seed = 3)
  set.seed(31)
  eta <- stats::rnorm(nrow(d))
  cases <- list()
  for (nm in names(cox_cases)) {
    cs <- cox_cases[[nm]]
    mf <- stats::model.frame(cs$f, d)
    cases[[nm]] <- list(r = coded_response(mf[[1L]], if (cs$weighted) d$w else rep(1, nrow(d)),
                                           if (grepl("strata", deparse(cs$f))) d$s, cs$ties),
                        eta = eta)
  }
  # linear predictors spread by 700 and by 1500
  cases$spread700 <- list(r = coded_response(Surv(c(0, 0, 1.5), c(1, 2, 3), c(1, 0, 1))),
                          eta = c(0, 0, 700))
  cases$spread1500 <- list(r = coded_response(Surv(c(2, 3, 1), c(1, 1, 1))), eta = c(0, 0, 1500))
  cases$tied1500 <- list(r = coded_response(Surv(c(1, 1, 2), c(1, 1, 1)), ties = "efron"),
                         eta = c(1500, 0, -5))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    ct <- lomvara:::cox_terms(cs$eta, cs$r)
    st <- fam$state(cs$eta, cs$r)
    expect_equal(st$loglik, ct$loglik, tolerance = 1e-12, label = paste(nm, "loglik"))
    expect_equal(st$gradient, ct$gradient, tolerance = 1e-10, label = paste(nm, "gradient"))
    expect_equal(st$hess, ct$hess, tolerance = 1e-9, label = paste(nm, "Hessian"))
    expect_equal(fam$deviance(cs$eta, cs$r), -2 * ct$loglik, tolerance = 1e-12, label = nm)
    expect_equal(fam$loglik(cs$eta, cs$r), ct$loglik, tolerance = 1e-12, label = nm)
  }
})

test_that("times that differ by rounding only tie, as in coxph", {
  y <- Surv(c(0.1 + 0.2, 0.3, 1), c(1, 1, 1))
  r <- coded_response(y)
  expect_identical(r$y[1, 2], r$y[2, 2])
  ref <- coxph(y ~ offset(c(0.2, -0.1, 0)), ties = "efron")
  expect_equal(lomvara:::cox_terms(c(0.2, -0.1, 0), r)$loglik, ref$loglik[1], tolerance = 1e-12)
})

test_that("ties is Efron's by default, checked, recorded, and refused by other families", {
  d <- cox_fixture()
  fit <- lomvara(Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                 family = "cox", lambda = 1, ties = "breslow")
  expect_identical(fit$response$ties, "breslow")
  expect_identical(fit$control$ties, "breslow")
  expect_error(lomvara(Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                       family = "cox", lambda = 1, ties = "exact"), "`ties` must be one of")
  expect_error(lomvara(y ~ x1, data = karate_sim, network = karate, node = "node",
                       lambda = 1, ties = "breslow"), "`ties` is for family = \"cox\"")
  # the folds of a cross-validation fit with the tie handling of the call
  cv <- cv_lomvara(Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                   family = "cox", lambda = c(10, 1), ties = "breslow",
                   foldid = rep(rep(1:4, length.out = 34), each = 2))
  expect_identical(cv$lomvara.fit$control$ties, "breslow")
  # curves and concordance at the lambda the cross-validation chose
  nd <- data.frame(x1 = 0.5)
  for (s in c("lambda.1se", "lambda.min")) {
    expect_equal(survfit(cv, newdata = nd, node = "3", s = s)$surv,
                 survfit(cv$lomvara.fit, newdata = nd, node = "3", s = cv[[s]])$surv)
    expect_equal(concordance(cv, s = s)$concordance,
                 concordance(cv$lomvara.fit, s = cv[[s]])$concordance)
  }
})

test_that("the dense engine takes Efron's ties only where no event times tie", {
  d <- karate_sim
  expect_false(anyDuplicated(d$time[d$status == 1]) > 0)
  fe <- lomvara(Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                family = "cox", lambda = 2, engine = "dense")
  fb <- lomvara(Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                family = "cox", lambda = 2, engine = "dense", ties = "breslow")
  expect_equal(coef(fe), coef(fb), tolerance = 1e-10)
  d$time <- round(d$time)
  expect_error(lomvara(Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                       family = "cox", lambda = 2, engine = "dense"),
               "tied event times as Breslow does: use ties = \"breslow\"")
  dense <- lomvara(Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                   family = "cox", lambda = 2, engine = "dense", ties = "breslow")
  sparse <- lomvara(Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                    family = "cox", lambda = 2, engine = "sparse", ties = "breslow")
  expect_true(dense$converged && sparse$converged)
  expect_equal(coef(dense), coef(sparse), tolerance = 1e-6)
})

# A fit at a very large lambda and the coxph fit of the same model.
fits_at_large_lambda <- function(cs, d, big = 1e9) {
  d$ww <- if (cs$weighted) d$w else 1
  list(fit = lomvara(cs$f, data = d, network = karate, node = "node", family = "cox",
                     weights = ww, lambda = big, ties = cs$ties),
       ref = coxph(cs$f, data = d, weights = ww, ties = cs$ties, model = TRUE, x = TRUE), data = d)
}

new_rows <- data.frame(x1 = c(0, 1, -0.5), x2 = c(1, 0, 0), s = c("a", "b", "b"),
                       start = c(0, 2, 1), time = c(3, 8, 5), status = c(1, 0, 1))

# Survival curves, expected events and concordance of a large-lambda fit
# against coxph's.
expect_like_coxph_predictions <- function(fit, ref, label) {
  sf <- survfit(fit, newdata = new_rows, node = c("1", "5", "34"))
  sr <- survfit(ref, newdata = new_rows)
  expect_s3_class(sf, "survfit")
  for (el in c("time", "n.risk", "n.event", "n.censor", "strata")) {
    expect_equal(sf[[el]], sr[[el]], tolerance = 1e-10, ignore_attr = TRUE,
                 label = paste(label, el))
  }
  expect_equal(sf$surv, sr$surv, tolerance = 1e-6, ignore_attr = TRUE, label = paste(label, "surv"))
  expect_equal(sf$cumhaz, sr$cumhaz, tolerance = 1e-6, ignore_attr = TRUE,
               label = paste(label, "cumhaz"))
  s <- fit$lambda
  for (type in c("expected", "survival")) {
    expect_equal(unname(predict(fit, type = type)), unname(predict(ref, type = type)),
                 tolerance = 1e-6, label = paste(label, type, "fitted"))
    expect_equal(unname(predict(fit, newdata = new_rows, node = c("1", "5", "34"), type = type)),
                 unname(predict(ref, newdata = new_rows, type = type)),
                 tolerance = 1e-6, label = paste(label, type, "new rows"))
  }
  # lp and risk are the link and the response, standard errors included
  # (or the same refusal of them: Efron's ties with tied times)
  with_se <- function(type) {
    tryCatch(predict(fit, newdata = new_rows, node = c("1", "5", "34"), type = type, se.fit = TRUE),
             lomvara_argument_error = conditionMessage)
  }
  for (alias in list(c("lp", "link"), c("risk", "response"))) {
    expect_identical(with_se(alias[1]), with_se(alias[2]), label = paste(label, alias[1]))
  }
  # and coxph's up to the common level, which coxph centres
  lp <- predict(fit, type = "lp")
  expect_equal(unname(lp - mean(lp)), unname(predict(ref, type = "lp", reference = "zero") -
                                               mean(predict(ref, type = "lp", reference = "zero"))),
               tolerance = 1e-6, label = paste(label, "lp"))
  expect_equal(predict(fit, type = "risk"), exp(lp), tolerance = 1e-12)
  expect_equal(concordance(fit)$concordance, concordance(ref)$concordance, tolerance = 1e-10,
               label = paste(label, "concordance"))
}

test_that("at a very large lambda the fits, curves and predictions are coxph's", {
  d <- cox_fixture()
  for (nm in names(cox_cases)) {
    m <- fits_at_large_lambda(cox_cases[[nm]], d)
    expect_true(m$fit$converged, label = nm)
    expect_equal(coef(m$fit)[c("x1", "x2")], coef(m$ref), tolerance = 1e-6, label = paste(nm, "coef"))
    expect_equal(as.numeric(logLik(m$fit)), m$ref$loglik[2], tolerance = 1e-6,
                 label = paste(nm, "loglik"))
    # the null model: no coefficient at all
    expect_equal(m$fit$nulldev, -2 * m$ref$loglik[1], tolerance = 1e-10,
                 label = paste(nm, "null deviance"))
    expect_like_coxph_predictions(m$fit, m$ref, nm)
  }
})

# Sums of g over the observations of each of N nodes.
tabulate_by_node <- function(g, node, N) {
  out <- numeric(N)
  s <- rowsum(g, node)
  out[as.integer(rownames(s))] <- s[, 1]
  out
}

test_that("fits at moderate lambda meet the penalised score equations of their tie handling", {
  d <- cox_fixture()
  for (nm in c("efron", "everything")) {
    cs <- cox_cases[[nm]]
    d$ww <- if (cs$weighted) d$w else 1
    for (solver in c("cholesky", "cg")) {
      fit <- lomvara(cs$f, data = d, network = karate, node = "node", family = "cox",
                     weights = ww, lambda = c(5, 0.5), ties = cs$ties,
                     control = lomvara_control(solver = solver))
      label <- paste(nm, solver)
      expect_true(all(fit$converged), label = label)
      # the score of the R-level partial likelihood at the compiled fit
      eta <- fit$linear.predictors[, 2]
      g <- lomvara:::cox_terms(eta, fit$response)$gradient
      a <- fit$alpha[, 2]
      s_alpha <- tabulate_by_node(g, fit$observed, length(a)) -
        0.5 * as.numeric(fit$laplacian %*% a)
      expect_lt(max(abs(s_alpha - mean(s_alpha))), 1e-5, label = label)
      expect_lt(max(abs(crossprod(fit$x, g))), 1e-5, label = label)
    }
    # Efron and Breslow differ on tied times
    other <- lomvara(cs$f, data = d, network = karate, node = "node", family = "cox",
                     weights = ww, lambda = 0.5, ties = "breslow")
    expect_gt(max(abs(coef(other) - coef(fit, s = 0.5))), 1e-4, label = nm)
  }
})

test_that("curves follow each row's linear predictor, on new and unobserved nodes too", {
  d <- cox_fixture()
  d <- d[d$node != 12, ]
  fit <- lomvara(Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                 family = "cox", lambda = c(5, 0.5), ties = "breslow")
  links <- data.frame(from = "new", to = c("1", "2"))
  nd <- data.frame(x1 = c(0, 0.3, -1))
  nodes <- c("1", "12", "new")
  for (s in c(5, 2, 0.5)) {
    sf <- survfit(fit, newdata = nd, node = nodes, newlinks = links, s = s)
    eta <- predict(fit, newdata = nd, node = nodes, newlinks = links, s = s)
    # proportional hazards: the cumulative hazards are in the ratios of exp(eta)
    expect_equal(sf$cumhaz[, 2] / sf$cumhaz[, 1], rep(exp(eta[[2]] - eta[[1]]), nrow(sf$cumhaz)),
                 tolerance = 1e-10)
    expect_equal(sf$cumhaz[, 3] / sf$cumhaz[, 1], rep(exp(eta[[3]] - eta[[1]]), nrow(sf$cumhaz)),
                 tolerance = 1e-10)
    expect_equal(sf$surv, exp(-sf$cumhaz))
    # the expected events of a row are its cumulative hazard at its time
    ex <- predict(fit, newdata = cbind(nd, time = 6, status = 1), node = nodes, newlinks = links,
                  s = s, type = "expected")
    at <- findInterval(6, sf$time)
    expect_equal(unname(ex), unname(sf$cumhaz[at, ]), tolerance = 1e-12)
  }
  # between two fitted lambdas the curves are those of the interpolated fit
  mid <- survfit(fit, newdata = nd, node = nodes, newlinks = links, s = 2)
  expect_false(isTRUE(all.equal(mid$surv, survfit(fit, newdata = nd, node = nodes,
                                                 newlinks = links, s = 5)$surv)))
  # the fitted expected events are the observed events less the martingale residuals
  expect_equal(unname(predict(fit, type = "expected", s = 0.5)),
               d$status - unname(residuals(fit, type = "martingale", s = 0.5)), tolerance = 1e-10)
})

test_that("stratified curves: one per row on its stratum's times; strata of x / y fits", {
  d <- cox_fixture()
  X <- as.matrix(d[, c("x1", "x2")])
  fit <- lomvara(X, Surv(d$time, d$status), network = karate, node = d$node, family = "cox",
                 strata = d$s, lambda = 3, ties = "breslow")
  expect_error(survfit(fit, newx = X[1:2, ], node = c("1", "2")), "`newstrata` must give the stratum")
  expect_error(survfit(fit, newx = X[1:2, ], node = c("1", "2"), newstrata = c("a", "z")),
               "`newstrata` names strata that the fit does not have: z")
  sf <- survfit(fit, newx = X[1:2, ], node = c("1", "2"), newstrata = c("b", "a"))
  expect_identical(unname(sf$strata), c(length(unique(d$time[d$s == "b"])),
                                        length(unique(d$time[d$s == "a"]))))
  expect_identical(sf$time, c(sort(unique(d$time[d$s == "b"])), sort(unique(d$time[d$s == "a"]))))
  # a formula fit reads the strata of new rows from newdata
  ff <- lomvara(Surv(time, status) ~ x1 + strata(s), data = d, network = karate, node = "node",
                family = "cox", lambda = c(3, 1), ties = "breslow")
  cases <- list(
    list(quote(survfit(ff, newdata = data.frame(x1 = 0), node = "1", s = 1)),
         "`newdata` must hold the strata variables of the fit \\(strata\\(s\\)\\)"),
    list(quote(survfit(ff, newdata = data.frame(x1 = 0, s = "c"), node = "1", s = 1)),
         "`newdata` names strata that the fit does not have: c"),
    list(quote(survfit(ff, newdata = data.frame(x1 = 0, s = "a"), node = "1", s = 1,
                       newstrata = "a")), "`newstrata` is for fits by the x / y interface")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
  # the concordance of new rows is that of their predictions, within strata
  fit <- lomvara(Surv(time, status) ~ x1 + strata(s), data = d[1:50, ], network = karate,
                 node = "node", family = "cox", lambda = 2, ties = "breslow")
  test <- d[51:68, ]
  eta <- predict(fit, newdata = test, node = "node")
  ref <- concordance(Surv(test$time, test$status) ~ eta + strata(test$s), reverse = TRUE)
  got <- concordance(fit, newdata = test, node = "node")
  expect_s3_class(got, "concordance")
  expect_equal(got$concordance, ref$concordance, tolerance = 1e-12)
  expect_equal(got$count, ref$count)
})

test_that("survfit, predict and concordance say what they need", {
  d <- cox_fixture()
  fit <- lomvara(Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                 family = "cox", lambda = c(3, 1), ties = "breslow")
  nd <- data.frame(x1 = 0)
  cases <- list(
    list(quote(survfit(fit, newdata = nd, node = "1")), "`s` must give the lambda"),
    list(quote(survfit(fit, newdata = nd, node = "1", s = c(1, 3))), "`s` must be one lambda"),
    list(quote(survfit(fit, s = 1)), "`node` is missing"),
    list(quote(survfit(fit, newdata = nd, node = "1", s = 1, newstrata = "a")),
         "`newstrata` is for stratified fits"),
    list(quote(survfit(fit, newdata = nd, node = "1", s = 1, conf.int = 0.9)), "unknown argument"),
    list(quote(predict(fit, newdata = nd, node = "1", s = 1, type = "expected")),
         "`newdata` must hold the Surv\\(\\) response"),
    list(quote(predict(lomvara(Surv(time, status) ~ 1, data = d, network = karate, node = "node",
                               family = "cox", lambda = 1, ties = "breslow"),
                       node = "1", type = "survival")),
         "`newdata` must hold the Surv\\(\\) response"),
    list(quote(predict(fit, type = "expected", s = 1, se.fit = TRUE)),
         "`se.fit` is not available for type = \"expected\""),
    list(quote(concordance(fit)), "`s` must give the lambda"),
    list(quote(concordance(fit, s = 1, node = "1")), "`newdata` must hold the new rows"),
    list(quote(concordance(fit, fit, s = 1)), "unknown argument"),
    list(quote(survfit(lomvara(y ~ x1, data = karate_sim, network = karate, node = "node",
                               lambda = 1))), "`formula` is a gaussian fit")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})

test_that("the concordance of a fit counts its case weights", {
  d <- cox_fixture()
  fw <- lomvara(Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                family = "cox", lambda = 2, weights = w, ties = "breslow")
  eta <- predict(fw)
  got <- concordance(fw)
  expect_s3_class(got, "concordance")
  expect_equal(got$concordance,
               concordance(Surv(d$time, d$status) ~ eta, weights = d$w, reverse = TRUE)$concordance,
               tolerance = 1e-12)
  expect_false(isTRUE(all.equal(got$concordance,
                                concordance(Surv(d$time, d$status) ~ eta, reverse = TRUE)$concordance)))
})
