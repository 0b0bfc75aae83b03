# Penalised logistic regression with per-node intercepts, without and with
# covariates. The fits maximise
#   sum_i [y_i log p_i + (1 - y_i) log(1 - p_i)] - (lambda/2) theta' L theta,
# with p = plogis(D theta), D = I (no covariates) or [I | X].

# One call to either fit; X = NULL selects the fit without covariates.
logit_fit <- function(L, y, lambda, X = NULL, theta_init = NULL, tol = 1e-10,
                      max_iter = 100L, verbose = FALSE) {
  n <- length(y)
  q <- if (is.null(X)) 0L else ncol(X)
  if (is.null(theta_init)) theta_init <- matrix(0, n + q, 1)
  if (is.null(X)) {
    core("mivo_logistic_fit_noX", L, matrix(y), lambda, theta_init, tol, max_iter, verbose)
  } else {
    core("mivo_logistic_fit", X, L, matrix(y), lambda, theta_init, tol, max_iter, verbose)
  }
}

# The log-likelihood the fits print: probabilities clipped into
# [1e-8, 0.99999999], no penalty.
printed_loglik <- function(y, p) {
  p <- pmin(pmax(p, 1e-8), 0.99999999)
  sum(y * log(p) + (1 - y) * log(1 - p))
}

logistic_fixture <- function(n = 15, q = 0, seed = 11) {
  set.seed(seed)
  L <- connected_laplacian(n)
  X <- if (q > 0) matrix(rnorm(n * q), n, q) else NULL
  eta <- rnorm(n, sd = 0.5) + if (q > 0) drop(X %*% seq_len(q)) * 0.5 else 0
  list(L = L, X = X, y = rbinom(n, 1, plogis(eta)))
}

test_that("the fits are stationary points of the penalised log-likelihood", {
  for (q in c(0, 2)) {
    f <- logistic_fixture(q = q)
    n <- length(f$y)
    lambda <- 0.8
    theta <- logit_fit(f$L, f$y, lambda, f$X, tol = 1e-12)
    D <- augmented_design(n, f$X)
    p <- plogis(drop(D %*% theta))
    # No probability guard can have ended the loop.
    expect_true(all(p > 1e-6 & p < 1 - 1e-6), label = paste("q =", q))
    # D' (y - p) = lambda * Lemb * theta, intercept rows and slope rows alike.
    score <- drop(crossprod(D, f$y - p))
    expect_equal(score, drop(lambda * embedded_penalty(f$L, q) %*% theta),
                 tolerance = 1e-9, label = paste("score, q =", q))
  }
})

test_that("one step is the Newton step of the penalised log-likelihood", {
  for (q in c(0, 2)) {
    f <- logistic_fixture(n = 10, q = q, seed = 5)
    n <- length(f$y)
    lambda <- 0.4
    theta0 <- matrix(rnorm(n + q, sd = 0.7))
    D <- augmented_design(n, f$X)
    Le <- embedded_penalty(f$L, q)
    p <- plogis(drop(D %*% theta0))
    H <- crossprod(D, p * (1 - p) * D) + lambda * Le
    expected <- theta0 + solve(H, crossprod(D, f$y - p) - lambda * Le %*% theta0)
    got <- logit_fit(f$L, f$y, lambda, f$X, theta_init = theta0, max_iter = 1L)
    expect_equal(got, expected, tolerance = 1e-10, label = paste("q =", q))
  }
})

test_that("a large penalty on a connected graph gives the glm fit with one intercept", {
  lambda <- 1e6

  f <- logistic_fixture(n = 20, seed = 2)
  alpha <- logit_fit(f$L, f$y, lambda)
  expect_equal(drop(alpha), rep(qlogis(mean(f$y)), 20), tolerance = 1e-5)

  f <- logistic_fixture(n = 30, q = 2, seed = 3)
  theta <- logit_fit(f$L, f$y, lambda, f$X)
  ref <- coef(glm(f$y ~ f$X, family = binomial))
  expect_equal(drop(theta[1:30]), rep(ref[[1]], 30), tolerance = 1e-5)
  expect_equal(drop(theta[31:32]), unname(ref[-1]), tolerance = 1e-5)
})

test_that("the fits agree with an mgcv Markov-random-field smooth at the same smoothing parameter", {
  skip_if_not_installed("mgcv")
  # mgcv fits a binomial GAM by minimising deviance + sp * b' S b. For 0/1
  # outcomes the deviance is -2 * loglik, so this is -2 * (loglik - (sp/2)
  # b' S b): with S = L kept unscaled (scalePenalty = FALSE) our lambda is
  # mgcv's sp, with no factor 2. The mrf basis is the node indicator matrix;
  # mgcv absorbs a sum-to-zero constraint into it and adds the model
  # intercept. Since L annihilates constants, intercept + constrained smooth
  # spans every intercept vector at the same penalty, so the two fits agree in
  # their linear predictors (not coefficient by coefficient). Checked on
  # these fixtures: the predictors match to 1e-15 at sp = lambda, differ by
  # 0.08 to 0.18 at sp = lambda / 2 or 2 * lambda, and by about 1 at
  # sp = lambda when scalePenalty is left TRUE (gam then rescales S).
  n <- 15
  lambda <- 0.7
  nodes <- sprintf("v%02d", seq_len(n))  # names that sort as the rows do
  for (q in c(0, 2)) {
    f <- logistic_fixture(n = n, q = q, seed = 3)
    S <- f$L
    dimnames(S) <- list(nodes, nodes)
    dat <- data.frame(y = f$y, node = factor(nodes, levels = nodes))
    form <- y ~ s(node, bs = "mrf", xt = list(penalty = S))
    wts <- rep(1, n)
    if (q > 0) {
      # With covariates there are n + q coefficients for n outcomes, which
      # gam refuses; every row is entered twice at prior weight 1/2 instead,
      # which leaves the log-likelihood, and so the objective, unchanged.
      dat$X <- f$X
      dat <- rbind(dat, dat)
      wts <- rep(0.5, 2 * n)
      form <- y ~ X + s(node, bs = "mrf", xt = list(penalty = S))
    }
    gam_fit <- function(sp) {
      g <- withCallingHandlers(
        mgcv::gam(form, data = dat, weights = wts, family = binomial, sp = sp,
                  control = mgcv::gam.control(scalePenalty = FALSE, epsilon = 1e-12)),
        warning = function(w) {
          if (grepl("non-integer #successes", conditionMessage(w))) invokeRestart("muffleWarning")
        })
      as.vector(predict(g, type = "link"))[seq_len(n)]
    }
    eta <- drop(augmented_design(n, f$X) %*% logit_fit(f$L, f$y, lambda, f$X, tol = 1e-12))
    expect_true(all(abs(eta) < 5))  # an interior optimum, no guard involved
    expect_equal(eta, gam_fit(lambda), tolerance = 1e-7, label = paste("q =", q))
    # The fixture is one where the penalty scale matters.
    expect_gt(max(abs(eta - gam_fit(2 * lambda))), 0.05)
  }
})

test_that("the printed lines follow the steps: cap, convergence and silence", {
  for (q in c(0, 2)) {
    f <- logistic_fixture(n = 12, q = q, seed = 2)
    n <- length(f$y)
    D <- augmented_design(n, f$X)
    lambda <- 0.5
    tol <- 1e-6
    run <- function(max_iter, verbose = TRUE, tol = 1e-6)
      capture_run(logit_fit(f$L, f$y, lambda, f$X, tol = tol, max_iter = max_iter,
                            verbose = verbose))

    # Cap at the first step: the cap line alone, in place of a progress line.
    one <- run(1L)
    expect_identical(one$output, "Maximum iteraction reached before converge!")

    # Convergence at step k < max_iter: progress lines 1..k and no cap line.
    conv <- run(50L)
    k <- length(conv$output)
    expect_gt(k, 1)
    expect_lt(k, 50)
    iterates <- lapply(seq_len(k), function(i) run(i, verbose = FALSE)$value)
    ll <- vapply(iterates, function(th) printed_loglik(f$y, plogis(drop(D %*% th))), 0)
    expect_identical(conv$output,
                     sprintf("Finish iteration %d with loglikelihood %g", seq_len(k), ll))
    expect_identical(conv$value, iterates[[k]])
    # ... and k is the first step whose relative change falls below tol.
    prev <- c(list(matrix(0, n + q, 1)), iterates[-k])
    ratios <- mapply(relative_change, iterates, prev)
    expect_true(ratios[k] < tol && all(ratios[-k] >= tol), label = paste("q =", q))

    # The change of a step is measured against the iterate before it: from a
    # zero start the first step's ratio is about |theta_1| / 1e-8, so even a
    # very loose tolerance lets the fit stop no earlier than at step 2.
    expect_length(run(50L, tol = 10)$output, 2)

    # Without verbose nothing is printed, and the result is the same.
    quiet <- run(50L, verbose = FALSE)
    expect_identical(quiet$output, character(0))
    expect_identical(quiet$value, conv$value)
    expect_identical(run(1L, verbose = FALSE)$output, character(0))
  }
})

test_that("a probability beyond the guards ends the loop after its progress line", {
  # Node 6 has no links, so the penalty cannot hold its intercept, which runs
  # off towards +Inf (y = 1) or -Inf (y = 0) by about one unit per step.
  n <- 6
  A <- matrix(0, n, n)
  A[cbind(1:4, 2:5)] <- 1
  L <- laplacian_of(A + t(A))
  set.seed(4)
  X2 <- matrix(rnorm(n * 2), n, 2)
  for (q in c(0, 2)) for (y6 in c(1, 0)) {
    X <- if (q > 0) X2 else NULL
    y <- c(0, 1, 1, 0, 1, y6)
    D <- augmented_design(n, X)
    label <- paste("q =", q, "y6 =", y6)
    # tol = 0 switches the tolerance test off: only a guard can stop early.
    run <- function(max_iter, verbose = TRUE)
      capture_run(logit_fit(L, y, 1, X, tol = 0, max_iter = max_iter, verbose = verbose))
    res <- run(200L)
    k <- length(res$output)
    expect_lt(k, 200)
    expect_gt(k, 5)
    p_at <- function(th) plogis(drop(D %*% th))
    before <- run(k - 1L, verbose = FALSE)$value
    expect_true(all(p_at(before) >= 1e-8 & p_at(before) <= 0.99999999), label = label)
    p <- p_at(res$value)
    expect_true(if (y6 == 1) p[6] > 0.99999999 else p[6] < 1e-8, label = label)
    ll <- vapply(seq_len(k), function(i)
      printed_loglik(y, p_at(run(i, verbose = FALSE)$value)), 0)
    expect_identical(res$output,
                     sprintf("Finish iteration %d with loglikelihood %g", seq_len(k), ll))
    # The theta returned is that of the step at which the guard held.
    expect_identical(res$value, run(k, verbose = FALSE)$value)
    quiet <- run(200L, verbose = FALSE)
    expect_identical(quiet$output, character(0))
    expect_identical(quiet$value, res$value)
  }
})

test_that("a start whose predictor overflows gives that node weight zero, not NaN", {
  # theta_init = 1000 at node 3: exp overflows, the probability there is 1
  # (not Inf / Inf), its weight 0 and its working response NaN (y = 1, 0 / 0)
  # or -Inf (y = 0). The zero weight must take node 3 out of the step, so
  # that it follows its neighbours through the penalty alone.
  n <- 8
  L <- path_laplacian(n)
  lambda <- 0.6
  set.seed(9)
  X2 <- matrix(rnorm(n * 2), n, 2)
  for (q in c(0, 2)) for (y3 in c(1, 0)) {
    X <- if (q > 0) X2 else NULL
    y <- c(1, 0, y3, 1, 0, 0, 1, 1)
    theta0 <- matrix(0, n + q, 1)
    theta0[3] <- 1000
    got <- logit_fit(L, y, lambda, X, theta_init = theta0, max_iter = 1L)
    label <- paste("q =", q, "y3 =", y3)
    expect_true(all(is.finite(got)), label = label)

    D <- augmented_design(n, X)
    eta <- drop(D %*% theta0)
    p <- plogis(eta)
    w <- p * (1 - p)
    expect_identical(w[3], 0)
    wz <- ifelse(w == 0, 0, w * (eta + (y - p) / w))
    H <- crossprod(D, w * D) + lambda * embedded_penalty(L, q)
    expect_equal(got, solve(H, crossprod(D, wz)), tolerance = 1e-10, label = label)
    # Node 3 sits at the mean of its two neighbours.
    expect_equal(got[3], (got[2] + got[4]) / 2, tolerance = 1e-12, label = label)
  }
})

test_that("shape errors surface from the first operation that meets them", {
  f <- logistic_fixture(n = 6, q = 2, seed = 1)
  y <- matrix(f$y)
  cases <- list(
    list(name = "noX, theta_init n + 1 rows", pattern = "matrix multiplication",
         call = function() core("mivo_logistic_fit_noX", f$L, y, 1, matrix(0, 7), 1e-8, 10L, FALSE)),
    list(name = "noX, Y two columns", pattern = "subtraction",
         call = function() core("mivo_logistic_fit_noX", f$L, cbind(y, y), 1, matrix(0, 6), 1e-8, 10L, FALSE)),
    list(name = "X, theta_init n rows", pattern = "matrix multiplication",
         call = function() core("mivo_logistic_fit", f$X, f$L, y, 1, matrix(0, 6), 1e-8, 10L, FALSE)),
    list(name = "X, Y two columns", pattern = "subtraction",
         call = function() core("mivo_logistic_fit", f$X, f$L, cbind(y, y), 1, matrix(0, 8), 1e-8, 10L, FALSE)),
    list(name = "X with no rows", pattern = "Mat::submat",
         call = function() core("mivo_logistic_fit", matrix(0, 0, 2), matrix(0, 0, 0), matrix(0, 0, 1),
                                1, matrix(0, 2), 1e-8, 10L, FALSE))
  )
  for (case in cases) {
    res <- capture_run(case$call())
    expect_s3_class(res$error, "error")
    expect_match(conditionMessage(res$error), case$pattern, fixed = TRUE, label = case$name)
  }
})

test_that("max_iter below 1 or NA is rejected before iterating", {
  f <- logistic_fixture(n = 5, q = 1, seed = 6)
  y <- matrix(f$y)
  for (max_iter in list(0L, -2L, NA_integer_)) {
    for (q in c(0, 1)) {
      res <- capture_run(if (q == 0) {
        core("mivo_logistic_fit_noX", f$L, y, 1, matrix(0, 5), 1e-8, max_iter, TRUE)
      } else {
        core("mivo_logistic_fit", f$X, f$L, y, 1, matrix(0, 6), 1e-8, max_iter, TRUE)
      })
      label <- paste("q =", q, "max_iter =", max_iter)
      expect_s3_class(res$error, "std::invalid_argument")
      expect_match(conditionMessage(res$error), "max_iter", fixed = TRUE, label = label)
      expect_match(conditionMessage(res$error), "at least 1", fixed = TRUE, label = label)
      expect_identical(res$output, character(0))
    }
  }
})
