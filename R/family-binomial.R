# Logistic regression: maximises sum w (y eta - log(1 + e^eta)) minus
# (lambda / 2) alpha' L alpha, y the proportion of successes and w the number
# of trials (1 for 0/1 data).

binomial_parts <- glm_family_parts(stats::binomial)

families$binomial <- new_family(
  name = "binomial",
  label = "Penalised logistic regression",
  defaults = list(tol = 1e-8, max_iter = 100L),
  iterative = TRUE,
  common_level = FALSE,
  strata = FALSE,
  scale_estimated = FALSE,
  hessian_diagonal = TRUE,
  stats_family = stats::binomial,

  # 0/1, logical or a two-level factor (second level = success); a
  # proportion with `weights` = trials; or cbind(successes, failures)
  response = function(y, weights, strata, name = "y") {
    no_strata(strata, "binomial")
    counts <- FALSE
    bad <- function() {
      stop_arg(name, "must be 0/1, logical, a two-level factor, a proportion with `weights` as ",
               "the numbers of trials, or cbind(successes, failures), without NA, for ",
               "family = \"binomial\".")
    }
    if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
    if (is.factor(y)) {
      if (nlevels(y) != 2L) stop_arg(name, "must be a factor with exactly two levels for family = \"binomial\".")
      if (anyNA(y)) bad()
      y <- as.numeric(y == levels(y)[2L])
    } else if (is.logical(y)) {
      if (anyNA(y)) bad()
      y <- as.numeric(y)
    } else if (is.matrix(y)) {
      if (ncol(y) != 2L || !is.numeric(y) || anyNA(y) || any(!is.finite(y)) || any(y < 0)) bad()
      # as glm: the counts must be whole numbers; prior weights may be any
      if (any(abs(y - round(y)) > 1e-7)) {
        warning("non-integer numbers of successes or failures in a binomial fit.", call. = FALSE)
      }
      total <- y[, 1] + y[, 2]
      weights <- weights * total
      y <- ifelse(total > 0, y[, 1] / pmax(total, 1e-300), 0)
      counts <- TRUE
    }
    if (!is.numeric(y) || !all_finite(y) || any(y < 0 | y > 1)) bad()
    if (!counts && any(abs(weights * y - round(weights * y)) > 1e-7)) {
      warning("non-integer numbers of successes in a binomial fit (`weights` times `y`).",
              call. = FALSE)
    }
    list(y = as.numeric(y), weights = weights)
  },
  engine_y = function(resp) matrix(resp$y, ncol = 1L),
  # the dense compiled fits take 0/1 outcomes of unit weight without offsets
  dense_ok = function(resp, offset) {
    all(resp$weights == 1) && all(resp$y %in% c(0, 1)) && all(offset == 0)
  },
  dense = function(X, P, resp, offset, lambda, theta, control) {
    Y <- matrix(resp$y, ncol = 1L)
    tol <- as.numeric(control$tol)
    mi <- as.integer(control$max_iter)
    v <- isTRUE(control$verbose)
    if (ncol(X) == 0L) .Call(lomvara_mivo_logistic_fit_noX, P, Y, lambda, theta, tol, mi, v)
    else .Call(lomvara_mivo_logistic_fit, X, P, Y, lambda, theta, tol, mi, v)
  },

  # R: L.  Core: the identity (or the design [I | X], which is built from a
  # temporary identity), the dense system and its LU factors.
  dense_doubles = function(n, p) {
    m <- n + p
    if (p == 0) n^2 + n^2 + 2 * n^2 else n^2 + max(n^2 + m^2, n^2 + n * m, n * m + 2 * m^2)
  },
  # starting linear predictors, as glm starts: mu = (w y + 0.5) / (w + 1)
  start = function(resp, offset) {
    stats::qlogis((resp$weights * resp$y + 0.5) / (resp$weights + 1)) - offset
  },
  mean = stats::plogis,
  classify = function(mu) (mu > 0.5) + 0,
  state = function(eta, resp) {
    mu <- stats::plogis(eta)
    w <- resp$weights
    y <- resp$y
    ll <- w * (y * stats::plogis(eta, log.p = TRUE) + (1 - y) * stats::plogis(-eta, log.p = TRUE))
    list(mu = mu, gradient = w * (y - mu), hess = w * mu * (1 - mu), loglik = sum(ll))
  },
  hessian = binomial_parts$hessian,
  deviance = binomial_parts$deviance,
  null_deviance = binomial_parts$null_deviance,
  loglik = function(eta, resp) {
    w <- resp$weights
    ok <- w > 0
    sum(stats::dbinom(round(w * resp$y)[ok], round(w)[ok], stats::plogis(eta[ok]), log = TRUE))
  },
  loglik_df = 0,
  curvature = function(resp) {
    m <- sum(resp$weights * resp$y) / sum(resp$weights)
    max(m * (1 - m), 0.01) * sum(resp$weights) / length(resp$weights)
  },
  unidentified = function(resp, group, G = max(group)) {
    groups_constant_at(resp$y, resp$weights, group, c(0, 1), G)
  },

  # fitted probabilities of 0 or 1 (to 1e-8) mean a diverging intercept
  at_boundary = function(mu, resp) any((mu < 1e-8 | mu > 1 - 1e-8) & resp$weights > 0),
  residual_types = c("deviance", "pearson", "response", "working"),
  residuals = binomial_parts$glm_residuals,
  measures = c("deviance", "mse", "class", "auc"),
  fold_loss = function(measure, eta, resp, test) {
    y <- resp$y[test]
    w <- resp$weights[test]
    e <- eta[test, , drop = FALSE]
    mu <- stats::plogis(e)
    value <- switch(measure,
      deviance = {
        mu <- pmin(pmax(mu, 1e-5), 1 - 1e-5)   # a confident miss costs at most -2 log(1e-5)
        colSums(-2 * w * (y * log(mu) + (1 - y) * log(1 - mu))) / sum(w)
      },
      mse = colSums(w * (y - mu)^2) / sum(w),
      class = colSums(w * (y * (mu <= 0.5) + (1 - y) * (mu > 0.5))) / sum(w),
      auc = apply(e, 2L, weighted_auc, pos = w * y, neg = w * (1 - y))
    )
    list(value = value, weight = sum(w))
  }
)

# Area under the ROC curve: the share of (success, failure) pairs, weighted,
# in which the success has the larger score, ties counting half.
weighted_auc <- function(score, pos, neg) {
  P <- sum(pos)
  N <- sum(neg)
  if (P == 0 || N == 0) return(NA_real_)
  g <- match(score, sort(unique(score)))
  pg <- tabulate_weighted(g, pos)
  ng <- tabulate_weighted(g, neg)
  below <- cumsum(ng) - ng
  sum(pg * (below + 0.5 * ng)) / (P * N)
}

