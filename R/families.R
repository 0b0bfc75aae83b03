# Families of the model. Everything that differs between families lives in
# one object per family (R/family-*.R); the rest of the package asks the
# object and never looks at a family's name. A family object is a list with
#
#   name, label        the name the compiled engine knows it by; a title for printing
#   defaults           list(tol, max_iter): the family's Newton controls
#   iterative          FALSE when the fit is one closed-form solve
#   common_level       TRUE when the likelihood does not see a constant added to
#                      every linear predictor (Cox): that level is fixed by centring
#   strata             TRUE when the family takes strata() (Cox)
#   scale_estimated    TRUE when the family has a dispersion to estimate (gaussian)
#   hessian_diagonal   TRUE when state()$hess is the whole negative Hessian in eta
#                      (observations independent); absent: use hessian()
#   response(y, weights, strata, name)
#                      checks and codes the response: list(y, weights, labels), y a
#                      vector or (Cox) a matrix; `weights` are the case weights
#   engine_y(resp)     the response as the sparse engine takes it (a matrix)
#   dense_ok(resp, offset)
#                      whether the dense compiled fits take this response:
#                      TRUE, FALSE, or why not (a string)
#   ties               (Cox) the handlings of tied event times, the default
#                      first; lomvara() records the chosen one as resp$ties
#   predict_aliases    other names of predict()'s types (Cox: "lp" for
#                      "link", "risk" for "response")
#   predict_types, predict_type(type, eta, object, at, newdata, fitted)
#                      further types of predict() (Cox: "expected",
#                      "survival"): the prediction from the rows' linear
#                      predictors eta (one column per lambda), the fit and its
#                      path at the lambdas of eta (`at`), and the new data
#                      (`fitted`: the rows are the fit's observations)
#   baseline(eta, resp) (Cox) the baseline hazard of each stratum at the fit's
#                      linear predictors: survfit() and concordance() take the
#                      families that have one
#   dense(X, P, resp, offset, lambda, theta, control)
#                      one dense fit (NULL when the family has none)
#   start(resp, offset) starting linear predictors of the observations (the
#                      Newton fits start from their per-node means)
#   mean(eta)          the mean (Cox: the relative risk exp(eta))
#   classify(mu)       predicted classes (binomial; NULL for other families)
#   state(eta, resp)   list(mu, gradient, hess, loglik): the log-likelihood, its
#                      gradient in eta and the diagonal of its negative Hessian;
#                      also `deviance` where it comes with them (Cox), which
#                      the diagnostics then take instead of calling deviance()
#   hessian(eta, resp) the full negative Hessian in eta (dense; degrees of freedom)
#   hessian_factors(eta, resp, nk, m, X)  list(diag = h, U): D'WD = D' diag(h) D -
#                      U U' for rows on nodes nk of m and covariates X (the dense
#                      penalised Hessian of standard errors and smoothing criteria)
#   hessian_times(eta, y, resp, V)  that Hessian times the columns of V, without
#                      forming it (y: engine_y(resp)); standard errors beyond the
#                      dense limit
#   deviance(eta, resp), null_deviance(resp, offset)
#   loglik(eta, resp)  the log-likelihood as logLik() reports it
#   curvature(resp)    mean curvature of the loss per unit weight at the common-
#                      intercept fit (scale of the default lambda grid)
#   unidentified(resp, group)
#                      for each group of observations (a factor), whether its
#                      responses leave its common level unidentified
#   at_boundary(mu, resp) whether fitted means sit at the edge of their range
#                      (probabilities of 0 or 1): the fit then diverges
#   residual_types, residuals(eta, resp, type)
#   measures, fold_loss(measure, eta, resp, test)
#                      cross-validation losses (the first measure is the default)
#   stats_family()     what family() returns

#' Families of network-penalised fits
#'
#' \code{lomvara()} takes a family by name (\code{"gaussian"},
#' \code{"binomial"}, \code{"poisson"}, \code{"cox"}) or as a family object
#' of \pkg{stats} with its canonical link (\code{gaussian()},
#' \code{binomial()}, \code{poisson()}); other links are refused.
#'
#' @param family a name or a \pkg{stats} family object.
#' @return The family as the package describes it (a list of class
#'   \code{"lomvara_family"}).
#' @examples
#' lomvara_family("poisson")$label
#' lomvara_family(binomial())$name
#' @importFrom survival strata concordance untangle.specials
#' @export
lomvara_family <- function(family = "gaussian") {
  if (inherits(family, "lomvara_family")) return(family)
  if (inherits(family, "family")) {
    fam <- families[[family$family]]
    if (is.null(fam)) {
      stop_arg("family", "\"", family$family, "\" is not supported; use one of ",
               paste0("\"", names(families), "\"", collapse = ", "), ".")
    }
    canonical <- fam$stats_family()$link
    if (!identical(family$link, canonical)) {
      stop_arg("family", "must have the canonical link \"", canonical, "\" for ", family$family,
               ", not \"", family$link, "\".")
    }
    return(fam)
  }
  if (is.function(family)) return(lomvara_family(family()))
  if (!is.character(family) || length(family) != 1L || is.na(family) ||
      is.null(families[[family]])) {
    stop_arg("family", "must be one of ", paste0("\"", names(families), "\"", collapse = ", "),
             " or a stats family object with its canonical link.")
  }
  families[[family]]
}

# The handling of tied event times for families that have one (fam$ties, the
# default first); NULL for the others, which refuse a `ties` given to them.
check_ties <- function(ties, fam, given) {
  if (is.null(fam$ties)) {
    if (given) {
      has <- names(families)[!vapply(families, function(f) is.null(f$ties), logical(1))]
      stop_arg("ties", "is for ", paste0("family = \"", has, "\"", collapse = " or "), ", not \"",
               fam$name, "\".")
    }
    return(NULL)
  }
  if (!given) return(fam$ties[1L])
  check_choice(ties, fam$ties, "ties")
}

# The table of families, filled in by the family files.
families <- list()

new_family <- function(...) structure(list(...), class = "lomvara_family")

#' @export
print.lomvara_family <- function(x, ...) {
  cat("lomvara family:", x$name, "-", x$label, "\n")
  invisible(x)
}

# Helpers shared by the families of the exponential type (canonical links),
# written once in terms of the stats family object.
glm_family_parts <- function(stats_family) {
  sf <- stats_family()
  list(
    mean = sf$linkinv,
    deviance = function(eta, resp) sum(sf$dev.resids(resp$y, sf$linkinv(eta), resp$weights)),
    null_deviance = function(resp, offset) {
      w <- resp$weights
      # without an offset the fit of a common mean is the weighted mean (the
      # canonical link's score equation); with one, glm's one-column fit
      mu <- if (!any(offset != 0)) {
        rep(sum(w * resp$y) / sum(w), length(resp$y))
      } else {
        suppressWarnings(stats::glm.fit(matrix(1, length(resp$y)), resp$y, weights = w,
                                        offset = offset, family = sf))$fitted.values
      }
      sum(sf$dev.resids(resp$y, mu, w))
    },
    hessian = function(eta, resp) {
      st <- sf$mu.eta(eta)
      diag(resp$weights * st, length(eta))
    },
    glm_residuals = function(eta, resp, type) {
      mu <- sf$linkinv(eta)
      y <- resp$y
      w <- resp$weights
      switch(type,
        response = y - mu,
        pearson = (y - mu) * sqrt(w) / sqrt(sf$variance(mu)),
        deviance = sign(y - mu) * sqrt(pmax(sf$dev.resids(y, mu, w), 0)),
        working = (y - mu) / sf$mu.eta(eta)
      )
    }
  )
}

# For groups coded 1..G, whether every response of positive weight in the
# group equals one of `values` (all 0 or all 1 for binomial, all 0 for
# poisson): such a group's level runs off to infinity without a penalty.
groups_constant_at <- function(y, weights, group, values, G = max(group)) {
  ok <- weights > 0
  has <- tabulate(group[ok], G) > 0
  at <- Reduce(`|`, lapply(values, function(v) tabulate(group[ok & y != v], G) == 0))
  has & at
}

# Losses shared by families whose mean is a probability or a count.
mse_loss <- function(mu, resp, test) {
  w <- resp$weights[test]
  list(value = colSums(w * (resp$y[test] - mu)^2) / sum(w), weight = sum(w))
}

# Sums of w within the groups g (positive integers), as a vector of length G.
tabulate_weighted <- function(g, w, G = max(g)) {
  out <- numeric(G)
  if (!anyDuplicated(g)) {
    out[g] <- w
    return(out)
  }
  u <- unique(g)
  out[u] <- rowsum(w, match(g, u), reorder = FALSE)[, 1L]
  out
}
