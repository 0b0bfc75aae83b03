#' Tidy summaries of network-penalised fits
#'
#' Methods for the generics \code{tidy}, \code{glance} and \code{augment} of
#' the \pkg{generics} package (used by \pkg{broom}), registered when that
#' package is installed. They return data frames with the columns of
#' \pkg{broom}'s tidiers for \code{glm} and \code{glmnet} fits.
#'
#' @param x a \code{"lomvara"} fit or a \code{"cv_lomvara"} object.
#' @param s lambda values of the fit's path: \code{tidy} and \code{glance}
#'   default to all of them; \code{augment} needs a single one unless the
#'   path has only one.
#' @param intercepts for \code{tidy}: add the node intercepts, with terms
#'   \code{"(Intercept):<node>"}, to the covariate coefficients.
#' @param data for \code{augment}: the data of the fitted observations, one
#'   row per observation (by default the model frame of a formula fit, or
#'   the covariate matrix of a fit by the x / y interface).
#' @param newdata for \code{augment}: new data to predict for; the arguments
#'   of \code{\link{predict.lomvara}} that it needs (\code{node},
#'   \code{newlinks}) are given through \code{...}.
#' @param type.predict,type.residuals for \code{augment}: the \code{type} of
#'   \code{\link{predict.lomvara}} and of \code{\link{residuals.lomvara}}.
#' @param ... for \code{augment} with \code{newdata}: \code{node} and
#'   \code{newlinks} for \code{predict}; otherwise not used, and an argument
#'   given there is an error.
#'
#' @details \code{tidy} has one row per term and lambda: \code{term},
#'   \code{step} (the position of the lambda in the path), \code{estimate},
#'   \code{lambda} and \code{dev.ratio}, as for \code{glmnet} fits; where
#'   \code{summary(x, s)$coefficients} has standard errors, test statistics
#'   and p values (as the columns after the estimates of a coefficient table
#'   of \code{summary.glm}) the covariate rows get them as \code{std.error},
#'   \code{statistic} and \code{p.value}. \code{glance} has one row per
#'   lambda: \code{lambda}, \code{step}, \code{nobs}, \code{df},
#'   \code{deviance}, \code{dev.ratio}, \code{logLik}, \code{AIC} and
#'   \code{BIC} (from \code{\link{logLik.lomvara}}, whose degrees of freedom
#'   are the effective ones, plus the scale for gaussian fits).
#'   \code{augment} adds \code{.node} (the node of each observation),
#'   \code{.fitted} and, for the fitted observations, \code{.resid}.
#'
#'   For cross-validated fits \code{tidy} gives one row per lambda with the
#'   cross-validated loss as \code{estimate}, its standard error
#'   \code{std.error}, \code{conf.low} and \code{conf.high} (one standard
#'   error either side) and the effective degrees of freedom \code{df} of the
#'   fit to all data; \code{glance} gives \code{lambda.min},
#'   \code{lambda.1se} and \code{nobs}.
#'
#' @return A data frame.
#' @name lomvara-tidiers
#' @examples
#' fit <- lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                node = "node", lambda = c(4, 1, 0.25))
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(fit)
#'   generics::glance(fit)
#'   head(generics::augment(fit, s = 1))
#' }
NULL

#' @rdname lomvara-tidiers
tidy.lomvara <- function(x, s = NULL, intercepts = FALSE, ...) {
  check_no_dots(..., fn = "tidy")
  intercepts <- check_flag(intercepts, "intercepts")
  k <- path_steps(x, s)
  cf <- stats::coef(x, s = x$lambda[k])
  cf <- matrix(cf, ncol = length(k), dimnames = list(if (is.matrix(cf)) rownames(cf) else names(cf), NULL))
  covariates <- as.character(rownames(x$beta))
  terms <- if (intercepts) rownames(cf) else covariates
  rows <- lapply(seq_along(k), function(j) {
    nt <- length(terms)
    out <- data.frame(term = terms, step = rep(k[j], nt), estimate = unname(cf[terms, j]),
                      lambda = rep(x$lambda[k[j]], nt), dev.ratio = rep(x$dev.ratio[k[j]], nt),
                      stringsAsFactors = FALSE)
    inference <- coefficient_inference(x, x$lambda[k[j]], covariates)
    if (!is.null(inference)) {
      idx <- match(out$term, rownames(inference))
      for (col in colnames(inference)) out[[col]] <- unname(inference[idx, col])
    }
    out
  })
  do.call(rbind, rows)
}

# The standard errors, statistics and p values of the covariates, when the
# fit's summary has them: columns after the estimates of its coefficient
# table, in the order of summary.glm's. NULL when it has only estimates.
coefficient_inference <- function(fit, s, covariates) {
  if (!length(covariates)) return(NULL)
  tab <- summary(fit, s = s)$coefficients
  if (!is.matrix(tab) || ncol(tab) < 2L) return(NULL)
  names <- c("std.error", "statistic", "p.value")[seq_len(min(3L, ncol(tab) - 1L))]
  out <- tab[, 1L + seq_along(names), drop = FALSE]
  dimnames(out) <- list(rownames(tab), names)
  out
}

#' @rdname lomvara-tidiers
glance.lomvara <- function(x, s = NULL, ...) {
  check_no_dots(..., fn = "glance")
  k <- path_steps(x, s)
  ll <- lapply(x$lambda[k], function(v) stats::logLik(x, s = v))
  n <- stats::nobs(x)
  df_ll <- vapply(ll, function(l) attr(l, "df"), numeric(1))
  value <- vapply(ll, as.numeric, numeric(1))
  data.frame(lambda = x$lambda[k], step = k, nobs = n, df = x$df[k],
             deviance = unname(stats::deviance(x, s = x$lambda[k])), dev.ratio = x$dev.ratio[k],
             logLik = value, AIC = -2 * value + 2 * df_ll, BIC = -2 * value + log(n) * df_ll)
}

#' @rdname lomvara-tidiers
augment.lomvara <- function(x, data = NULL, newdata = NULL, s = NULL,
                            type.predict = c("link", "response"),
                            type.residuals = c("deviance", "pearson", "response", "martingale"), ...) {
  s <- path_single(x, s)
  type.predict <- check_choice(type.predict, c("link", "response"), "type.predict")
  if (!is.null(newdata)) {
    if (!is.null(data)) stop_arg("data", "cannot be used together with `newdata`.")
    if (!missing(type.residuals)) {
      stop_arg("type.residuals", "is not used with `newdata`: residuals are given for the fitted observations only.")
    }
    if (!is.data.frame(newdata)) stop_arg("newdata", "must be a data frame.")
    pred_args <- list(...)
    unknown <- setdiff(names(pred_args), c("node", "newlinks"))
    if (length(unknown) || (length(pred_args) && is.null(names(pred_args)))) {
      stop("unknown argument to augment() with `newdata`: ",
           paste0("`", if (length(unknown)) unknown else "(unnamed)", "`", collapse = ", "),
           " (it takes `node` and `newlinks` for predict()).", call. = FALSE)
    }
    node <- pred_args$node
    if (is.character(node) && length(node) == 1L && node %in% names(newdata)) node <- newdata[[node]]
    new <- if (is.null(x$terms)) list(newx = covariates_of(x, newdata)) else list(newdata = newdata)
    fitted <- do.call(stats::predict, c(list(x), new, list(node = node, newlinks = pred_args$newlinks,
                                                          s = s, type = type.predict)))
    out <- newdata
    if (!is.null(node)) out$.node <- as.character(node)
    out$.fitted <- unname(fitted)
    return(out)
  }
  check_no_dots(..., fn = "augment")
  type.residuals <- check_choice(type.residuals, c("deviance", "pearson", "response", "martingale"),
                                 "type.residuals")
  out <- if (is.null(data)) {
    if (is.null(x$terms)) as.data.frame(stats::model.matrix(x)) else stats::model.frame(x)
  } else {
    if (!is.data.frame(data)) stop_arg("data", "must be a data frame.")
    data
  }
  if (nrow(out) != stats::nobs(x)) {
    stop_arg("data", "must have one row per observation of the fit (", stats::nobs(x), "), not ",
             nrow(out), ".")
  }
  out <- as.data.frame(out)
  out$.node <- x$nodes[x$observed]
  out$.fitted <- unname(stats::predict(x, s = s, type = type.predict))
  out$.resid <- unname(stats::residuals(x, s = s, type = type.residuals))
  out
}

# The covariate columns of a fit by the x / y interface, taken from a data
# frame by their names.
covariates_of <- function(x, newdata) {
  vars <- rownames(x$beta)
  if (!length(vars)) return(NULL)
  miss <- setdiff(vars, names(newdata))
  if (length(miss)) {
    stop_arg("newdata", "must hold the covariates of the fit; missing: ",
             paste(utils::head(miss, 5L), collapse = ", "), ".")
  }
  as.matrix(newdata[vars])
}

#' @rdname lomvara-tidiers
tidy.cv_lomvara <- function(x, ...) {
  check_no_dots(..., fn = "tidy")
  data.frame(lambda = x$lambda, estimate = x$cvm, std.error = x$cvsd,
             conf.low = x$cvm - x$cvsd, conf.high = x$cvm + x$cvsd,
             df = x$lomvara.fit$df[match(x$lambda, x$lomvara.fit$lambda)])
}

#' @rdname lomvara-tidiers
glance.cv_lomvara <- function(x, ...) {
  check_no_dots(..., fn = "glance")
  data.frame(lambda.min = x$lambda.min, lambda.1se = x$lambda.1se,
             nobs = stats::nobs(x$lomvara.fit))
}

# Positions in the path of the lambda values `s` (all by default); coef()
# checks that they are values of the path.
path_steps <- function(fit, s) {
  if (is.null(s)) return(seq_along(fit$lambda))
  check_s(s, fit)
  vapply(s, function(v) which.min(abs(fit$lambda - v)), integer(1))
}

# A single lambda value of the path; needed unless the path has only one.
path_single <- function(fit, s) {
  if (is.null(s) && length(fit$lambda) == 1L) return(fit$lambda)
  if (is.null(s) || length(s) != 1L) {
    stop_arg("s", "must be a single lambda value of the fit's path (of ", length(fit$lambda), ").")
  }
  fit$lambda[path_steps(fit, s)]
}

# The tidiers are methods of generics::tidy, glance and augment; they are
# registered with that package when it is loaded (now, or later through its
# load hook), so that it need not be a dependency.
register_s3_method <- function(package, generic, class, fun) {
  register <- function(...) {
    registerS3method(generic, class, fun, envir = asNamespace(package))
  }
  if (isNamespaceLoaded(package)) register()
  setHook(packageEvent(package, "onLoad"), register)
}

.onLoad <- function(libname, pkgname) {
  register_s3_method("generics", "tidy", "lomvara", tidy.lomvara)
  register_s3_method("generics", "glance", "lomvara", glance.lomvara)
  register_s3_method("generics", "augment", "lomvara", augment.lomvara)
  register_s3_method("generics", "tidy", "cv_lomvara", tidy.cv_lomvara)
  register_s3_method("generics", "glance", "cv_lomvara", glance.cv_lomvara)
}
