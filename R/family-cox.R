# Cox regression: maximises the log partial likelihood minus
# (lambda / 2) alpha' L alpha. The response is right-censored, Surv(time,
# status), or counting-process data, Surv(start, stop, status); strata() in
# the formula gives each stratum its own baseline hazard; case weights enter
# as coxph uses them. The partial likelihood does not see a constant added to
# every linear predictor: intercepts are reported with mean zero over the
# observed nodes.

families$cox <- new_family(
  name = "cox",
  label = "Penalised Cox regression",
  defaults = list(tol = 1e-10, max_iter = 2000L),
  iterative = TRUE,
  common_level = TRUE,
  scale_estimated = FALSE,
  stats_family = function() structure(list(family = "cox", link = "log"), class = "family"),

  response = function(y, weights, strata, name = "y") {
    if (inherits(y, "Surv")) {
      type <- attr(y, "type")
      m <- unclass(y)
      if (type == "right") {
        y <- cbind(start = -Inf, stop = m[, 1], status = m[, 2])
      } else if (type == "counting") {
        y <- cbind(start = m[, 1], stop = m[, 2], status = m[, 3])
      } else {
        stop_arg(name, "must be right-censored, Surv(time, status), or counting-process data, ",
                 "Surv(start, stop, status), not of type \"", type, "\".")
      }
    } else if (is.matrix(y) && is.numeric(y) && ncol(y) == 2L) {
      y <- cbind(start = -Inf, stop = y[, 1], status = y[, 2])
    } else {
      stop_arg(name, "must be a Surv(time, status) object or a two-column matrix of times and 0/1 ",
               "status for family = \"cox\".")
    }
    if (anyNA(y) || any(!is.finite(y[, 2]))) stop_arg(name, "must have finite times and no NA.")
    if (all(is.infinite(y[, 1])) && any(y[, 2] < 0)) stop_arg(name, "must have non-negative times.")
    if (any(y[, 1] >= y[, 2])) stop_arg(name, "must have start times before stop times.")
    if (!all(y[, 3] %in% c(0, 1))) stop_arg(name, "must have a status of 0 (censored) or 1 (event).")
    if (!any(y[, 3] == 1 & weights > 0)) stop_arg(name, "must contain at least one event.")
    strata <- if (is.null(strata)) rep(1L, nrow(y)) else as.integer(factor(strata))
    storage.mode(y) <- "double"
    rownames(y) <- NULL
    list(y = y, weights = weights, strata = strata, counting = any(is.finite(y[, 1])),
         stratified = max(strata) > 1L)
  },
  # (time, status), or with (start, stop] data or strata all four columns
  engine_y = function(resp) {
    if (resp$counting || resp$stratified) cbind(resp$y, stratum = resp$strata)
    else resp$y[, c("stop", "status")]
  },
  # the dense compiled fits take right-censored, unweighted, unstratified data
  dense_ok = function(resp, offset) {
    !resp$counting && !resp$stratified && all(resp$weights == 1) && all(offset == 0)
  },
  dense = function(X, P, resp, offset, lambda, theta, control) {
    Y <- matrix(resp$y[, 2], ncol = 1L)
    D <- matrix(resp$y[, 3], ncol = 1L)
    tol <- as.numeric(control$tol)
    mi <- as.integer(control$max_iter)
    v <- isTRUE(control$verbose)
    if (ncol(X) == 0L) .Call(lomvara_mivo_cox_fit_noX, P, Y, D, lambda, theta, tol, mi, v)
    else .Call(lomvara_mivo_cox_fit, X, P, Y, D, lambda, theta, tol, mi, v)
  },
  # the dense core's Newton steps use the diagonal of the Hessian and converge
  # slowly: the fit drives it in bursts with extrapolation between them
  dense_bursts = TRUE,

  # R: L.  Core: the dense penalty kept for the whole fit without covariates,
  # the embedded penalty, the risk-set matrix, the design, the dense system
  # and its LU factors.
  dense_doubles = function(n, p) {
    m <- n + p
    if (p == 0) n^2 + n^2 + max(n^2, n^2 + 2 * n^2) else n^2 + max(n^2 + m^2, n^2 + n * m + 2 * m^2)
  },
  start = function(resp, offset) numeric(nrow(resp$y)),
  mean = exp,
  state = function(eta, resp) {
    ct <- cox_terms(eta, resp)
    list(mu = exp(eta), gradient = ct$gradient, hess = ct$hess, loglik = ct$loglik)
  },
  hessian = function(eta, resp) cox_hessian(eta, resp),
  deviance = function(eta, resp) -2 * cox_terms(eta, resp)$loglik,
  null_deviance = function(resp, offset) -2 * cox_terms(offset, resp)$loglik,
  loglik = function(eta, resp) cox_terms(eta, resp)$loglik,
  loglik_df = 0,
  curvature = function(resp) {
    max(sum(cox_terms(numeric(nrow(resp$y)), resp)$hess) / nrow(resp$y), 1e-3)
  },
  # a group whose observations hold no event, or that holds a single
  # observation, has a level the partial likelihood does not fix
  unidentified = function(resp, group, G = max(group)) {
    ok <- resp$weights > 0
    events <- tabulate(group[ok & resp$y[, 3] == 1], G)
    size <- tabulate(group[ok], G)
    size > 0 & (events == 0 | size == 1)
  },

  at_boundary = function(mu, resp) FALSE,
  residual_types = c("martingale", "deviance"),
  residuals = function(eta, resp, type) {
    ct <- cox_terms(eta, resp)
    d <- resp$y[, 3]
    m <- d - exp(eta - ct$shift) * ct$cumhaz
    if (type == "martingale") m
    else sign(m) * sqrt(-2 * (m + ifelse(d == 1, log(pmax(d - m, 1e-300)), 0)))
  },
  measures = c("deviance", "C"),
  fold_loss = function(measure, eta, resp, test) {
    w <- resp$weights
    ev <- sum((w * resp$y[, 3])[test])
    if (ev == 0) return(list(value = rep(NA_real_, ncol(eta)), weight = 0))
    train_resp <- subset_response(resp, !test)
    value <- apply(eta, 2L, function(et) {
      if (measure == "C") return(concordance_of(et[test], subset_response(resp, test)))
      all <- cox_terms(et, resp)$loglik
      train <- cox_terms(et[!test], train_resp)$loglik
      -2 * (all - train) / ev
    })
    list(value = value, weight = ev)
  }
)

# Rows `keep` of a coded response (any family).
subset_response <- function(resp, keep) {
  out <- resp
  for (nm in c("y", "weights", "strata")) {
    v <- resp[[nm]]
    if (is.null(v)) next
    out[[nm]] <- if (is.matrix(v)) v[keep, , drop = FALSE] else v[keep]
  }
  out
}

# Harrell's concordance of a linear predictor with the survival times, as
# survival::concordance counts it (larger risk, shorter time; within strata).
concordance_of <- function(eta, resp) {
  y <- resp$y
  s <- if (any(is.finite(y[, 1]))) survival::Surv(y[, 1], y[, 2], y[, 3])
       else survival::Surv(y[, 2], y[, 3])
  st <- resp$strata
  out <- tryCatch(
    survival::concordance(s ~ eta + strata(st), weights = resp$weights,
                          reverse = TRUE)$concordance,
    error = function(e) NA_real_)
  unname(out)
}

# Harrell's C of eta against right-censored (time, status).
harrell_c <- function(eta, time, delta) {
  concordance_of(eta, list(y = cbind(-Inf, time, delta), weights = rep(1, length(eta)),
                           strata = rep(1L, length(eta))))
}

# Breslow log partial likelihood with case weights, strata and (start, stop]
# risk sets, its gradient in eta, the diagonal of its negative Hessian and the
# cumulative baseline hazard over each observation's risk interval, in
# O(n log n). eta is shifted by its maximum within each stratum before
# exponentiating (`shift`), so that exp() cannot overflow; the sums use the
# shifted values throughout, and `cumhaz` is on that shifted scale.
cox_terms <- function(eta, resp) {
  y <- resp$y
  w <- resp$weights
  n <- length(eta)
  grad <- hess <- cumhaz <- shift <- numeric(n)
  loglik <- 0
  for (s in unique(resp$strata)) {
    i <- which(resp$strata == s)
    c0 <- max(eta[i])
    we <- w[i] * exp(eta[i] - c0)
    start <- y[i, 1]
    stop <- y[i, 2]
    ev <- y[i, 3] == 1 & w[i] > 0
    if (!any(ev)) {
      shift[i] <- c0
      next
    }
    tt <- sort(unique(stop[ev]))
    D <- tabulate_weighted(match(stop[ev], tt), w[i][ev])
    D <- c(D, numeric(length(tt) - length(D)))
    S <- tail_sum(stop, we, tt) - tail_sum(start, we, tt)
    h1 <- c(0, cumsum(D / S))
    h2 <- c(0, cumsum(D / S^2))
    a <- findInterval(stop, tt) + 1L
    b <- findInterval(start, tt) + 1L
    H1 <- h1[a] - h1[b]
    H2 <- h2[a] - h2[b]
    grad[i] <- w[i] * y[i, 3] - we * H1
    hess[i] <- we * H1 - we^2 * H2
    cumhaz[i] <- H1
    shift[i] <- c0
    loglik <- loglik + sum((w[i] * eta[i])[ev]) - sum(D * (log(S) + c0))
  }
  list(loglik = loglik, gradient = grad, hess = hess, cumhaz = cumhaz, shift = shift)
}

# For each t in `at`: the sum of v over the entries with x >= t.
tail_sum <- function(x, v, at) {
  o <- order(x)
  xs <- x[o]
  cs <- c(rev(cumsum(rev(v[o]))), 0)
  cs[findInterval(at, xs, left.open = TRUE) + 1L]
}

# Full negative Hessian of the Breslow log partial likelihood in eta (dense,
# n x n: for the degrees of freedom of dense fits).
cox_hessian <- function(eta, resp) {
  y <- resp$y
  w <- resp$weights
  n <- length(eta)
  H <- matrix(0, n, n)
  for (s in unique(resp$strata)) {
    i <- which(resp$strata == s)
    we <- w[i] * exp(eta[i] - max(eta[i]))
    ev <- which(y[i, 3] == 1 & w[i] > 0)
    tt <- sort(unique(y[i, 2][ev]))
    D <- vapply(tt, function(t) sum(w[i][ev][y[i, 2][ev] == t]), 0)
    R <- outer(tt, y[i, 2], "<=") & outer(tt, y[i, 1], ">")    # times x observations
    B <- sweep(R * rep(we, each = length(tt)), 1L, rowSums(R * rep(we, each = length(tt))), "/")
    H[i, i] <- diag(colSums(D * B), length(i)) - crossprod(sqrt(D) * B)
  }
  H
}
