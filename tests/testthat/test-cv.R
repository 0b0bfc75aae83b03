# Cross-validation.

d <- karate_sim
folds <- rep(1:4, length.out = 34)

test_that("a held-out node's response never reaches its prediction", {
  cv1 <- cv_lomvara(formula = y ~ x1, data = d, network = karate, node = "node", lambda = c(3, 1, 0.3),
                    foldid = folds)
  d2 <- d
  out <- folds == 2
  d2$y[out] <- d2$y[out] + 100
  cv2 <- cv_lomvara(y ~ x1, data = d2, network = karate, node = "node", lambda = c(3, 1, 0.3),
                    foldid = folds)
  expect_equal(cv2$fit.preval[out, ], cv1$fit.preval[out, ])
  expect_false(isTRUE(all.equal(cv2$fit.preval[!out, ], cv1$fit.preval[!out, ])))
  # each held-out prediction is the fit without its fold, predicted from the network
  f2 <- lomvara(y ~ x1, data = d[!out, ], network = karate, node = "node", lambda = c(3, 1, 0.3))
  expect_equal(unname(cv1$fit.preval[out, ]),
               unname(predict(f2, newdata = d[out, ], node = "node")), tolerance = 1e-10)
})

test_that("the loss, its standard error and the two chosen lambdas follow the definitions", {
  cv <- cv_lomvara(y ~ x1 + x2, data = d, network = karate, node = "node", nlambda = 8,
                   foldid = folds)
  err <- (d$y - cv$fit.preval)^2
  by_fold <- apply(err, 2L, function(e) tapply(e, folds, mean))
  nk <- tabulate(folds)
  cvm <- colSums(by_fold * nk) / 34
  expect_equal(cv$cvm, cvm)
  expect_equal(cv$cvsd, sqrt(colSums(sweep(by_fold, 2, cvm)^2 * nk) / 34 / 3))
  i <- which.min(cvm)
  expect_equal(cv$lambda.min, cv$lambda[i])
  expect_equal(cv$lambda.1se, max(cv$lambda[cvm <= cvm[i] + cv$cvsd[i]]))
  expect_equal(coef(cv), coef(cv$lomvara.fit, s = cv$lambda.1se))
})

test_that("measures by family: binomial deviance, class, auc; Cox deviance and C", {
  lam <- c(2, 0.5)
  b <- lapply(c("deviance", "class", "auc", "mse"), function(m)
    cv_lomvara(case ~ x1, data = d, network = karate, node = "node", family = "binomial",
               lambda = lam, foldid = folds, type.measure = m))
  p <- plogis(b[[1]]$fit.preval)
  dev <- -2 * (d$case * log(p) + (1 - d$case) * log(1 - p))
  expect_equal(b[[1]]$cvm, colMeans(dev))      # equal folds sizes: pooled mean
  expect_equal(b[[2]]$cvm, colSums(tabulate(folds) * apply(abs(d$case - (p > 0.5)), 2, tapply, folds, mean)) / 34)
  expect_true(all(b[[3]]$cvm >= 0 & b[[3]]$cvm <= 1))
  expect_equal(b[[3]]$lambda.min, lam[which.max(b[[3]]$cvm)])

  cx <- cv_lomvara(survival::Surv(time, status) ~ x1, data = d, network = karate, node = "node",
                   family = "cox", lambda = lam, foldid = folds, type.measure = "C")
  eta <- cx$fit.preval[folds == 1, 1]
  ref <- survival::concordance(survival::Surv(time, status) ~ eta, data = d[folds == 1, ],
                               reverse = TRUE)$concordance
  expect_equal(lomvara:::harrell_c(eta, d$time[folds == 1], d$status[folds == 1]), ref)
  expect_error(cv_lomvara(y ~ x1, data = d, network = karate, node = "node", type.measure = "auc"),
               "`type.measure`")
})

test_that("folds are reproducible, checked, and quiet unless asked", {
  set.seed(3)
  out <- capture.output(a <- cv_lomvara(y ~ x1, data = d, network = karate, node = "node",
                                        lambda = c(1, 0.1), nfolds = 5, progress = FALSE))
  expect_length(out, 0)
  set.seed(3)
  b <- cv_lomvara(y ~ x1, data = d, network = karate, node = "node", lambda = c(1, 0.1), nfolds = 5)
  expect_equal(a$cvm, b$cvm)
  out <- capture.output(cv_lomvara(y ~ x1, data = d, network = karate, node = "node",
                                   lambda = c(1, 0.1), foldid = folds, progress = TRUE))
  expect_true(any(grepl("100%", out)))
  expect_error(cv_lomvara(y ~ x1, data = d, network = karate, node = "node", foldid = 1:3), "`foldid`")
  expect_error(cv_lomvara(y ~ x1, data = d, network = karate, node = "node", nfolds = 1), "`nfolds`")
})

test_that("the fit to all data sees the caller's variables, as a direct fit does", {
  run <- function() {
    nd <- d$node
    w <- rep(c(1, 2), length.out = nrow(d))
    list(cv = cv_lomvara(y ~ x1, data = d, network = karate, node = nd, weights = w,
                         lambda = c(1, 0.1), foldid = folds),
         fit = lomvara(y ~ x1, data = d, network = karate, node = nd, weights = w,
                       lambda = c(1, 0.1)))
  }
  r <- run()
  expect_equal(r$cv$lomvara.fit$alpha, r$fit$alpha)
  expect_identical(r$cv$lomvara.fit$call[[1L]], quote(lomvara))
})

test_that("the fit to all data, fitted beside the folds, is the direct fit", {
  direct <- lomvara(y ~ x1, data = d, network = karate, node = "node", nlambda = 6)
  for (cores in c(1, 2)) {
    if (cores > 1 && .Platform$OS.type == "windows") next
    fit <- cv_lomvara(y ~ x1, data = d, network = karate, node = "node", nlambda = 6,
                      foldid = folds, cores = cores)$lomvara.fit
    expect_identical(names(fit), names(direct))
    for (el in setdiff(names(direct), "call")) {
      expect_identical(fit[[el]], direct[[el]], label = paste(el, "at cores =", cores))
    }
  }
  # its failure is lomvara()'s, condition class and all, at any cores
  old <- options(lomvara.max_dense_bytes = 1e4)
  on.exit(options(old), add = TRUE)
  for (cores in c(1, 2)) {
    if (cores > 1 && .Platform$OS.type == "windows") next
    expect_error(cv_lomvara(y ~ x1, data = d, network = karate, node = "node", lambda = 1,
                            engine = "dense", foldid = folds, cores = cores),
                 "dense gaussian fit with n = 34", class = "lomvara_memory_error")
  }
})

test_that("a small Cox cross-validation survives an extrapolation into a singular system", {
  # On this cycle the dense engine's squared extrapolation of one fold
  # proposes a point at which the Newton system is singular; the proposal
  # must be rejected quietly.
  A <- matrix(0, 6, 6)
  A[cbind(1:5, 2:6)] <- 1
  A[1, 6] <- 1
  A <- A + t(A)
  dimnames(A) <- list(letters[1:6], letters[1:6])
  X <- cbind(x1 = c(0.3, -1, 0.5, 2, -0.2, 0.1))
  surv <- cbind(time = c(3, 1, 4, 1.5, 5, 9), status = c(1, 1, 0, 1, 1, 0))
  out <- capture.output(
    cv <- suppressWarnings(cv_lomvara(X, surv, network = A, node = letters[1:6], family = "cox",
                                      lambda = c(2, 1), foldid = rep(1:3, 2), engine = "dense"))
  )
  expect_length(out, 0)
  expect_true(all(is.finite(cv$cvm)))
})

test_that("the C measure is survival::concordance's, also on tied times and within strata", {
  set.seed(11)
  n <- 250
  time <- round(stats::rexp(n) + 0.1, 1)      # tied times
  status <- stats::rbinom(n, 1, 0.7)
  eta <- round(stats::rnorm(n), 1)            # tied predictors count half
  s <- survival::Surv(time, status)
  ref <- survival::concordance(s ~ eta, reverse = TRUE)$concordance
  expect_equal(lomvara:::harrell_c(eta, time, status), unname(ref))
  st <- rep(1:2, length.out = n)
  w <- stats::runif(n, 0.5, 2)
  resp <- list(y = cbind(-Inf, time, status), weights = w, strata = st)
  strata <- survival::strata
  ref_st <- survival::concordance(s ~ eta + strata(st), weights = w,
                                  reverse = TRUE)$concordance
  expect_equal(lomvara:::concordance_of(eta, resp), unname(ref_st))
})

test_that("cv_lomvara takes glmnet's keep and names itself in unknown-argument errors", {
  cv <- cv_lomvara(y ~ x1, data = d, network = karate, node = "node", lambda = c(2, 1),
                   foldid = folds, keep = TRUE)
  expect_equal(dim(cv$fit.preval), c(34L, 2L))
  expect_identical(cv$foldid, folds)
  expect_error(cv_lomvara(y ~ x1, data = d, network = karate, node = "node", lambda = 1,
                          foldid = folds, kep = TRUE),
               "unknown argument to cv_lomvara\\(\\): `kep`")
})

test_that("folds fitted by parallel workers give exactly the serial results", {
  skip_on_os("windows")  # forked workers here; the socket cluster is tested below
  cases <- list(
    gaussian = list(formula = y ~ x1 + x2, family = "gaussian", type.measure = "mse"),
    binomial = list(formula = case ~ x1, family = "binomial", type.measure = "deviance"),
    cox = list(formula = survival::Surv(time, status) ~ x1, family = "cox", type.measure = "C")
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    run <- function(cores) {
      cv_lomvara(cs$formula, data = d, network = karate, node = "node", family = cs$family,
                 nlambda = 6, foldid = folds, type.measure = cs$type.measure, cores = cores)
    }
    s <- run(1)
    for (cores in c(2, 3, 8)) {   # 8 > the 4 folds
      p <- run(cores)
      for (el in c("lambda", "cvm", "cvsd", "fit.preval", "converged", "lambda.min", "lambda.1se")) {
        expect_identical(p[[el]], s[[el]], label = paste(nm, el, "at cores =", cores))
      }
    }
  }
})

test_that("a socket cluster gives the serial results of every fold", {
  # two fresh R processes, which load lomvara from this session's library paths
  # the folds and, as job 0, the fit to all data from its plan
  plan <- lomvara:::with_plan(lomvara(case ~ x1, data = d, network = karate, node = "node",
                                      family = "binomial", nlambda = 5))
  job <- lomvara:::fold_job(lomvara:::plan_fields(plan), folds, plan$lambda, "deviance")
  job$plan <- lomvara:::plan_core(plan)
  serial <- lomvara:::map_folds(0:4, job, cores = 1)
  sock <- lomvara:::map_folds(0:4, job, cores = 2, type = "psock")
  expect_identical(lapply(sock[-1], `[`, c("eta", "converged", "value", "weight", "fold")),
                   lapply(serial[-1], `[`, c("eta", "converged", "value", "weight", "fold")))
  expect_identical(sock[[1]]$fit[c("alpha", "beta", "df", "deviance")],
                   serial[[1]]$fit[c("alpha", "beta", "df", "deviance")])
  direct <- lomvara(case ~ x1, data = d, network = karate, node = "node", family = "binomial",
                    nlambda = 5)
  expect_identical(serial[[1]]$fit$alpha, direct$alpha)
})

test_that("parallel folds are quiet, leave the random stream alone and check `cores`", {
  skip_on_os("windows")
  old <- RNGkind("L'Ecuyer-CMRG")
  on.exit(RNGkind(old[1]), add = TRUE)
  runs <- lapply(c(1, 2), function(cores) {
    set.seed(5)
    out <- capture.output(cv <- cv_lomvara(y ~ x1, data = d, network = karate, node = "node",
                                           lambda = c(1, 0.1), nfolds = 4, cores = cores,
                                           progress = FALSE))
    list(out = out, cv = cv, after = runif(1))
  })
  expect_length(runs[[2]]$out, 0)
  expect_identical(runs[[2]]$cv$foldid, runs[[1]]$cv$foldid)
  expect_identical(runs[[2]]$after, runs[[1]]$after)
  expect_identical(runs[[2]]$cv$cvm, runs[[1]]$cv$cvm)
  # with the progress bar the folds go in rounds and the bar still ends full
  out <- capture.output(cv_lomvara(y ~ x1, data = d, network = karate, node = "node",
                                   lambda = c(1, 0.1), foldid = folds, cores = 3, progress = TRUE))
  expect_true(any(grepl("100%", out)))
  for (bad in list(0, 1.5, "2", NA, c(1, 2), -1)) {
    expect_error(cv_lomvara(y ~ x1, data = d, network = karate, node = "node", lambda = 1,
                            foldid = folds, cores = bad), "`cores`")
  }
})

test_that("a fold whose fit fails stops the run with the fold's number, serial or parallel", {
  # x is non-zero only on the nodes of fold 3: without them it is constant
  # and cannot be separated from the intercepts
  d3 <- d
  d3$x3 <- ifelse(folds == 3, seq_len(nrow(d)), 0)
  for (cores in c(1, if (.Platform$OS.type == "unix") 2)) {
    expect_error(cv_lomvara(y ~ x3, data = d3, network = karate, node = "node",
                            lambda = c(1, 0.1), foldid = folds, cores = cores),
                 "fit of fold 3 failed: `x` has covariates .*`x3`", info = paste("cores =", cores))
  }
})
