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
  strata = TRUE,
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
    y <- merge_near_times(y, name)
    # the strata() terms of a formula, by which new data find their strata
    vars <- attr(strata, "variables")
    levels <- if (!is.null(strata)) levels(factor(strata))
    strata <- if (is.null(strata)) rep(1L, nrow(y)) else as.integer(factor(strata, levels))
    if (!is.double(y)) storage.mode(y) <- "double"
    rownames(y) <- NULL
    list(y = y, weights = weights, strata = strata, strata_levels = levels, strata_vars = vars,
         counting = any(is.finite(y[, 1])), stratified = max(strata) > 1L)
  },
  # the handling of tied event times: the first is the default
  ties = c("efron", "breslow"),
  # (time, status), or with (start, stop] data or strata all four columns
  engine_y = function(resp) cox_engine_y(resp),
  # the dense compiled fits take right-censored, unweighted, unstratified
  # data with Breslow's handling of ties (Efron's is the same without tied
  # event times)
  dense_ok = function(resp, offset) {
    if (resp$counting || resp$stratified || any(resp$weights != 1) || any(offset != 0)) {
      return("the dense cox fit takes neither case weights, offsets, strata nor (start, stop] data")
    }
    if (identical(resp$ties, "efron") && tied_events(resp)) {
      return("the dense cox fit handles tied event times as Breslow does: use ties = \"breslow\"")
    }
    TRUE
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
  state = function(eta, resp) cox_state(eta, resp),
  hessian = function(eta, resp) cox_hessian(eta, resp),
  # its diagonal part and the factor U of D'WD = D' diag(h) D - U U' for the
  # design of rows on nodes nk (of m) and covariates X
  hessian_factors = function(eta, resp, nk, m, X) cox_hessian_factors(eta, resp, nk, m, X),
  # the exact Hessian in eta times the columns of V, without forming it (y:
  # the response as engine_y() gives it)
  hessian_times = function(eta, y, resp, V) {
    if (!is.double(y)) storage.mode(y) <- "double"
    .Call(lomvara_cox_hessian_block, as.double(eta), y, as.double(resp$weights),
          resp$ties %||% "breslow", double_matrix(V))
  },
  deviance = function(eta, resp) cox_state(eta, resp)$deviance,
  null_deviance = function(resp, offset) cox_state(offset, resp)$deviance,
  loglik = function(eta, resp) cox_state(eta, resp)$loglik,
  loglik_df = 0,
  curvature = function(resp) {
    max(sum(cox_state(numeric(nrow(resp$y)), resp)$hess) / nrow(resp$y), 1e-3)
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
    m <- d - ct$expected
    if (type == "martingale") m
    else sign(m) * sqrt(-2 * (m + ifelse(d == 1, log(pmax(d - m, 1e-300)), 0)))
  },
  baseline = function(eta, resp) cox_baseline(eta, resp),
  # predict.coxph's names of predict()'s types: the linear predictor and the
  # relative risk, and the types that need each row's times
  predict_aliases = c(lp = "link", risk = "response"),
  predict_types = c("expected", "survival"),
  predict_type = function(type, eta, object, at, newdata, fitted) {
    cox_predict_type(type, eta, object, at, newdata, fitted)
  },
  measures = c("deviance", "C"),
  fold_loss = function(measure, eta, resp, test) {
    w <- resp$weights
    ev <- sum((w * resp$y[, 3])[test])
    if (ev == 0) return(list(value = rep(NA_real_, ncol(eta)), weight = 0))
    train_resp <- subset_response(resp, !test)
    value <- apply(eta, 2L, function(et) {
      if (measure == "C") return(concordance_of(et[test], subset_response(resp, test)))
      all <- cox_state(et, resp)$loglik
      train <- cox_state(et[!test], train_resp)$loglik
      -2 * (all - train) / ev
    })
    list(value = value, weight = ev)
  }
)

# The response as the engine takes it: (time, status), or with (start, stop]
# data or strata all four columns.
cox_engine_y <- function(resp) {
  if (resp$counting || resp$stratified) cbind(resp$y, stratum = resp$strata)
  else resp$y[, c("stop", "status")]
}

# The log partial likelihood, its gradient in eta, the diagonal of its
# negative Hessian and the deviance (-2 times the log partial likelihood), as
# the engine's fits compute them (compiled, after one sort of the times).
# Those sums take relative risks scaled by the largest of each stratum; where
# a risk set is left with none (linear predictors spread by hundreds), or at
# linear predictors that are not finite, the terms come from cox_terms(),
# which stays in the log domain.
cox_state <- function(eta, resp) {
  ct <- if (all(is.finite(eta))) {
    sparse_cox_terms(eta, cox_engine_y(resp), resp$weights, resp$ties %||% "breslow")
  }
  if (is.null(ct) || !is.finite(ct$loglik) || !all(is.finite(ct$grad)) ||
      !all(is.finite(ct$hess))) {
    ct <- cox_terms(eta, resp)
    ct$grad <- ct$gradient
  }
  list(mu = exp(eta), gradient = ct$grad, hess = ct$hess, loglik = ct$loglik,
       deviance = -2 * ct$loglik)
}

# Times that differ by rounding only (0.1 + 0.2 against 0.3) are made equal,
# as coxph and survfit do (survival::aeqSurv), so that they tie.
merge_near_times <- function(y, name) {
  counting <- any(is.finite(y[, 1]))
  s <- if (counting) survival::Surv(y[, 1], y[, 2], y[, 3]) else survival::Surv(y[, 2], y[, 3])
  s <- tryCatch(survival::aeqSurv(s), error = function(e) {
    stop_arg(name, "has a (start, stop] interval whose ends differ by rounding only.")
  })
  m <- unclass(s)
  if (counting) y[, 1:3] <- m[, 1:3] else y[, 2:3] <- m[, 1:2]
  y
}

# Whether two events of positive weight share a time within a stratum.
tied_events <- function(resp) {
  ev <- resp$y[, 3] == 1 & resp$weights > 0
  anyDuplicated(cbind(resp$y[ev, 2], resp$strata[ev])) > 0L
}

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
# survival::concordance counts it (larger risk, shorter time; within strata);
# NA where it cannot be computed (no comparable pair).
concordance_of <- function(eta, resp) {
  out <- tryCatch(concordance_fit(eta, resp$y, resp$weights, resp$strata)$concordance,
                  error = function(e) NA_real_)
  unname(out)
}

# Harrell's C of eta against right-censored (time, status).
harrell_c <- function(eta, time, delta) {
  concordance_of(eta, list(y = cbind(-Inf, time, delta), weights = rep(1, length(eta)),
                           strata = rep(1L, length(eta))))
}

# The negative Hessian of the log partial likelihood in eta, exact for
# Breslow's and Efron's handling of ties, with case weights, strata and
# (start, stop] risk sets. Each event time contributes d terms (d its events,
# each of weight om = dw/d, dw their summed weight) with denominators
# S_k = sum_j a_kj r_j, r_j = w_j exp(eta_j), a_kj = 1 for the others at
# risk and c_k = 1 - k/d (Efron; 1 for Breslow) for the events of the time,
# k = 0, ..., d - 1. With q_k = a_k r / S_k the Hessian of -log S_k is
# diag(q_k) - q_k q_k', so
#   W = sum_k om (diag(q_k) - q_k q_k') = diag(h) - V V',
# h the expected number of events of each observation. Since q_k = (r_R +
# c_k r_E) / S_k, r_R and r_E the risk vector on the others at risk and on
# the events, a time's terms add up to F' M F with F = [r_R; r_E] and M the
# 2 x 2 matrix om sum_k (1, c_k)'(1, c_k) / S_k^2: V holds per time the rows
# Lc'F of a factor M = Lc Lc', one row where all c_k are 1 (Breslow, or a
# single event), two otherwise.
#
# For a design D (rows mapped to nodes `nk` of m, covariates X) the penalised
# Hessian needs D'WD = D' diag(h) D - U U' with U = D'V': returned as h and U
# ((m + p) x rows of V), U formed from each time's sums of r D over its risk
# set and its events, without V or W (memory of U only). The risk-set sums
# are sums over stop >= t less, for (start, stop] data, those over start >= t.
cox_hessian_factors <- function(eta, resp, nk = seq_along(eta), m = length(eta), X = NULL) {
  y <- resp$y
  w <- resp$weights
  efron <- identical(resp$ties, "efron")
  p <- if (is.null(X)) 0L else ncol(X)
  h <- numeric(length(eta))
  U <- list()
  # sums over the times from each to the last, column by column
  rev_cum <- function(M) {
    if (ncol(M) > 1L) for (k in (ncol(M) - 1L):1) M[, k] <- M[, k] + M[, k + 1L]
    M
  }
  # sums of the columns of v (one per row) by their time index idx (0: none)
  by_time <- function(v, idx, nt) {
    keep <- idx > 0
    out <- matrix(0, nrow(v), nt)
    if (any(keep)) {
      out[, sort(unique(idx[keep]))] <- t(rowsum(t(v[, keep, drop = FALSE]), idx[keep],
                                                 reorder = TRUE))
    }
    out
  }
  # sums of v over the rows at risk at each time: ks < k <= ke
  at_risk_sums <- function(v, ke, ks, nt) {
    tail_sums <- function(idx) {
      ok <- idx > 0
      rev(cumsum(rev(tabulate_weighted(idx[ok], v[ok], nt))))
    }
    out <- tail_sums(ke)
    if (any(ks > 0)) out <- pmax(out - tail_sums(ks), 0)
    out
  }
  for (s in unique(resp$strata)) {
    i <- which(resp$strata == s)
    r <- w[i] * exp(eta[i] - max(eta[i]))
    ev <- y[i, 3] == 1 & w[i] > 0
    if (!any(ev)) next
    tt <- sort(unique(y[i, 2][ev]))
    nt <- length(tt)
    ke <- findInterval(y[i, 2], tt)
    ks <- findInterval(y[i, 1], tt)
    g <- ke[ev]
    d <- tabulate(g, nt)
    om <- tabulate_weighted(g, w[i][ev], nt) / d
    SE <- tabulate_weighted(g, r[ev], nt)
    SR <- pmax(at_risk_sums(r, ke, ks, nt) - SE, 0)
    tg <- rep(seq_len(nt), d)
    ck <- if (efron) 1 - (sequence(d) - 1) / d[tg] else rep(1, length(tg))
    Sk <- SR[tg] + ck * SE[tg]
    per_time <- function(v) tabulate_weighted(tg, v, nt)
    A1 <- om * per_time(1 / Sk)
    A2 <- om * per_time(ck / Sk)
    # h: r_j times the sum of A1 over the times j is at risk at, an event's
    # own time taking A2 instead
    P <- c(0, cumsum(A1))
    upto <- ke
    upto[ev] <- ke[ev] - 1L
    own <- numeric(length(i))
    own[ev] <- A2[g]
    h[i] <- r * (P[upto + 1L] - P[pmin(ks, upto) + 1L] + own)
    l11 <- sqrt(om * per_time(1 / Sk^2))
    l21 <- om * per_time(ck / Sk^2) / l11
    two <- efron & d > 1
    l22 <- sqrt(pmax(om * per_time(ck^2 / Sk^2) - l21^2, 0))
    # sums of v D over `rows` (of the stratum) by their time index idx:
    # (m + p) x nt, the nodes' rows first
    Dsum <- function(v, idx, rows) {
      ok <- idx > 0
      key <- (idx[ok] - 1L) * m + nk[i][rows][ok]
      Z <- matrix(tabulate_weighted(key, v[ok], m * nt), m, nt)
      if (p) rbind(Z, by_time(t(X[i[rows], , drop = FALSE] * v), idx, nt)) else Z
    }
    rows <- seq_along(i)
    DA <- rev_cum(Dsum(r, ke, rows))                   # over each time's risk set
    if (any(ks > 0)) DA <- DA - rev_cum(Dsum(r, ks, rows))
    DE <- Dsum(r[ev], g, which(ev))                    # over its events
    scale_cols <- function(M, v) M * rep(v, each = nrow(M))
    U[[length(U) + 1L]] <- cbind(scale_cols(DA, l11) + scale_cols(DE, l21 - l11),
                                 scale_cols(DE[, two, drop = FALSE], l22[two]))
  }
  U <- if (length(U)) do.call(cbind, U) else matrix(0, m + p, 0L)
  list(diag = h, U = U)
}

# Full negative Hessian of the log partial likelihood in eta (dense, n x n).
cox_hessian <- function(eta, resp) {
  f <- cox_hessian_factors(eta, resp)
  diag(f$diag, length(eta)) - tcrossprod(f$U)
}

# Log partial likelihood with case weights, strata and (start, stop] risk
# sets, with Breslow's or Efron's handling of tied event times (resp$ties;
# Breslow when unset), its gradient in eta, the diagonal of its negative
# Hessian and each observation's expected number of events, exp(eta) times
# the cumulative baseline hazard over its risk interval (an event's own time
# counted with Efron's share), in O(n log n). Relative risks never leave the
# log domain except class by class of magnitude (log_by_magnitude,
# log_interval_sums), so that linear predictors of any spread give finite,
# exact terms: no exp() overflows, and no risk set vanishes under one of
# relative risks far larger.
cox_terms <- function(eta, resp) {
  y <- resp$y
  w <- resp$weights
  n <- length(eta)
  efron <- identical(resp$ties, "efron")
  grad <- hess <- expected <- numeric(n)
  loglik <- 0
  for (s in unique(resp$strata)) {
    i <- which(resp$strata == s)
    lwe <- log(w[i]) + eta[i]
    h <- cox_hazard(y[i, , drop = FALSE], w[i], lwe, efron)
    if (is.null(h)) next
    # Efron: an event's share of its own time's increment is smaller than a
    # censored observation's
    ev <- h$event
    own <- function(l, scale) {
      out <- numeric(length(i))
      out[ev] <- exp(l[h$group[ev]] + scale[ev])
      out
    }
    g1 <- h$interval_sum(h$la, lwe) - own(h$la_share, lwe)
    g2 <- h$interval_sum(h$lb, 2 * lwe) - own(h$lb_share, 2 * lwe)
    grad[i] <- w[i] * y[i, 3] - g1
    hess[i] <- pmax(g1 - g2, 0)
    expected[i] <- h$interval_sum(h$la, eta[i]) - own(h$la_share, eta[i])
    loglik <- loglik + sum((w[i] * eta[i])[ev]) - h$log_denominator
  }
  list(loglik = loglik, gradient = grad, hess = hess, expected = expected)
}

# The event times of one stratum and the hazard increments there. y: start,
# stop, status; w the case weights, lwe = log(w) + eta. With d the number of
# events at a time, dw their summed weight, E their summed w exp(eta) and R
# that sum over the rest of the risk set, the denominators are R + c_k E
# with c_k = 1 - k/d, k = 0, ..., d - 1 for Efron and c_k = 1 for Breslow,
# each carrying the weight dw/d (coxph's weighting). Returns NULL without
# events, else the times and, as logarithms at each time, the increment of
# the cumulative hazard (la: the sum of dw/d / (R + c_k E)), the sum of
# dw/d / (R + c_k E)^2 (lb) and an event's shortfall from them at its own
# time (la_share, lb_share: the sums with weights 1 - c_k and 1 - c_k^2);
# the sum of dw/d log(R + c_k E) over all terms; and
# `interval_sum(l, scale)`: for every observation i the sum of
# exp(l + scale_i) over the event times of its risk interval.
cox_hazard <- function(y, w, lwe, efron) {
  start <- y[, 1]
  stop <- y[, 2]
  event <- y[, 3] == 1 & w > 0
  if (!any(event)) return(NULL)
  times <- sort(unique(stop[event]))
  m <- length(times)
  group <- match(stop, times)
  ge <- group[event]
  dw <- tabulate_weighted(ge, w[event], m)
  d <- tabulate(ge, m)
  counting <- any(is.finite(start))
  lE <- log_by_magnitude(ifelse(event, lwe, -Inf), function(u) {
    tabulate_weighted(c(ge, m), c(u[event], 0), m)
  }, counted = FALSE)
  # the rest of the risk set: observations with start < t < stop, and those
  # that end at t without an event
  rest_end <- !event & !is.na(group)
  lR <- log_risk_sums(start, stop, lwe, times, counting, ending = rest_end)
  k <- sequence(d) - 1
  tg <- rep(seq_len(m), d)
  ck <- if (efron) 1 - k / d[tg] else rep(1, length(k))
  lden <- log_add(lR[tg], log(ck) + lE[tg])
  lmw <- log((dw / d)[tg])
  # the terms of one time are within a factor d of its first (k = 0), by
  # which they are scaled before they are added up
  ref <- (lmw - lden)[k == 0]
  ref2 <- 2 * ref - lmw[k == 0]
  log_per_time <- function(l, v, r) r + log(tabulate_weighted(tg, exp(l - r[tg]) * v, m))
  ia <- findInterval(stop, times)
  ib <- if (counting) findInterval(start, times) else integer(length(stop))
  list(
    times = times, dw = dw, d = d, event = event, group = group,
    la = log_per_time(lmw - lden, 1, ref), lb = log_per_time(lmw - 2 * lden, 1, ref2),
    la_share = log_per_time(lmw - lden, 1 - ck, ref),
    lb_share = log_per_time(lmw - 2 * lden, 1 - ck^2, ref2),
    log_denominator = sum(exp(lmw) * lden),
    interval_sum = function(l, scale) log_interval_sums(l, ia, ib, scale, counting)
  )
}

# For each time t: the log of the sum of exp(lv) over the observations with
# start < t < stop, and over those that end at t where `ending` (a logical
# vector; none by default). Right-censored data (no finite start) need only
# the sums over stop > t, accumulated from the latest time; with
# (start, stop] data those that start at or after t are taken out, which
# log_by_magnitude() keeps exact.
log_risk_sums <- function(start, stop, lv, times, counting, ending = logical(length(stop))) {
  after_stop <- order(stop)
  n_stop <- findInterval(times, stop[after_stop])
  at <- match(stop, times)
  end <- which(ending & !is.na(at))
  tail_sum <- function(u, o, k) c(rev(cumsum(rev(u[o]))), 0)[k + 1L]
  ends <- function(u) tabulate_weighted(c(at[end], length(times)), c(u[end], 0), length(times))
  if (!counting) {
    return(log_by_magnitude(lv, function(u) tail_sum(u, after_stop, n_stop) + ends(u),
                            counted = FALSE))
  }
  after_start <- order(start)
  n_start <- findInterval(times, start[after_start], left.open = TRUE)
  log_by_magnitude(lv, function(u) {
    tail_sum(u, after_stop, n_stop) - tail_sum(u, after_start, n_start) + ends(u)
  }, counted = TRUE)
}

# log(f(exp(lv))) for a linear map f of non-negative values to sums over
# subsets of them. The values are split into classes of magnitude, each
# summed scaled by its largest and the class sums added in the log domain,
# so that nothing overflows or vanishes. When f takes differences of
# cumulative sums (`counted`), such a difference loses the digits of the
# larger sum, so a class spans only a factor e^8, and f of the class's
# indicator counts its members in each subset exactly: an empty subset gives
# exactly 0 and a non-empty one keeps all but a few digits.
log_by_magnitude <- function(lv, f, counted) {
  out <- rep(-Inf, length(f(numeric(length(lv)))))
  ok <- which(is.finite(lv))
  if (!length(ok)) return(out)
  cls <- floor((max(lv[ok]) - lv[ok]) / if (counted) 8 else 600)
  for (cl in unique(cls)) {
    sel <- ok[cls == cl]
    top <- max(lv[sel])
    u <- numeric(length(lv))
    u[sel] <- exp(lv[sel] - top)
    part <- pmax(f(u), 0)
    if (counted) {
      u[sel] <- 1
      part[f(u) < 0.5] <- 0
    }
    out <- log_add(out, top + log(part))
  }
  out
}

# log(exp(a) + exp(b)), elementwise, without overflow.
log_add <- function(a, b) {
  hi <- pmax(a, b)
  lo <- pmin(a, b)
  ifelse(is.finite(hi), hi + log1p(exp(lo - hi)), hi)
}

# For each query i: the sum of exp(l_t + scale_i) over t = ib_i + 1, ..., ia_i.
# The terms are split into classes of magnitude; each class is summed scaled
# by its largest and its sum multiplied back in the log domain, so that
# neither the terms nor their products overflow or vanish. Differences of
# prefix sums (`counted`: ranges that do not start at the first time) keep
# the classes within a factor e^8; within a class an empty range is an exact
# 0 (equal prefix sums).
log_interval_sums <- function(l, ia, ib, scale, counted) {
  out <- numeric(length(ia))
  ok <- which(is.finite(l))
  if (!length(ok)) return(out)
  cls <- floor((max(l[ok]) - l[ok]) / if (counted) 8 else 600)
  for (cl in unique(cls)) {
    sel <- ok[cls == cl]
    top <- max(l[sel])
    u <- numeric(length(l))
    u[sel] <- exp(l[sel] - top)
    cs <- c(0, cumsum(u))
    part <- pmax(cs[ia + 1L] - cs[ib + 1L], 0)
    out <- out + exp(scale + top + log(part))
  }
  out
}

# The baseline hazard of each stratum at the linear predictors eta, from the
# hazard increments of the fit's tie handling (those of the partial
# likelihood's non-events), at every distinct stop time of the stratum, with
# the (weighted) numbers at risk, of events and of censorings there. The
# increments are kept as logarithms; see baseline_cumhaz().
cox_baseline <- function(eta, resp) {
  y <- resp$y
  w <- resp$weights
  lapply(seq_len(max(resp$strata)), function(g) {
    i <- which(resp$strata == g)
    if (!length(i)) return(NULL)
    yi <- y[i, , drop = FALSE]
    h <- cox_hazard(yi, w[i], log(w[i]) + eta[i], identical(resp$ties, "efron"))
    times <- sort(unique(yi[, 2]))
    at <- match(yi[, 2], times)
    ev <- yi[, 3] == 1
    counting <- any(is.finite(yi[, 1]))
    n_risk <- exp(log_risk_sums(yi[, 1], yi[, 2], log(w[i]), times, counting,
                                ending = rep(TRUE, length(i))))
    log_hazard <- rep(-Inf, length(times))
    if (!is.null(h)) log_hazard[match(h$times, times)] <- h$la
    list(time = times, n.risk = n_risk,
         n.event = tabulate_weighted(c(at[ev], length(times)), c(w[i][ev], 0), length(times)),
         n.censor = tabulate_weighted(c(at[!ev], length(times)), c(w[i][!ev], 0), length(times)),
         log_hazard = log_hazard, n = length(i), counting = counting)
  })
}

# The cumulative hazard over (start, stop] of rows with linear predictors
# eta, from the baseline `b` of their stratum (cox_baseline()).
baseline_cumhaz <- function(b, start, stop, eta) {
  log_interval_sums(b$log_hazard, findInterval(stop, b$time), findInterval(start, b$time), eta,
                    counted = any(is.finite(start)))
}
