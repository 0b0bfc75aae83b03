#' Methods for network-penalised fits
#'
#' Printing, summaries, coefficients, fitted values, residuals and
#' log-likelihoods of a \code{"lomvara"} fit, in the manner of \code{lm},
#' \code{glm} and \code{glmnet}. Where the fit holds a path of lambda values,
#' \code{s} selects values of the path.
#'
#' @param x,object a \code{"lomvara"} fit (or its summary).
#' @param s lambda value(s) of the fit's path; \code{coef}, \code{fitted}
#'   and \code{residuals} default to all of them, \code{summary} and
#'   \code{logLik} need a single value unless the path has only one.
#' @param digits significant digits to print.
#' @param type for \code{residuals}: \code{"deviance"}, \code{"pearson"},
#'   \code{"response"} (gaussian and binomial) or \code{"martingale"} (Cox,
#'   with the Breslow baseline hazard; \code{"deviance"} is available too).
#' @param ... not used.
#'
#' @details \code{coef} returns the intercepts of all network nodes, named
#'   \code{"(Intercept):<node>"}, followed by the covariate coefficients.
#'   \code{logLik} gives the unpenalised log-likelihood (Cox: the log partial
#'   likelihood) at the penalised estimates, with the effective degrees of
#'   freedom (trace of the hat matrix, plus one for the gaussian scale) as
#'   \code{"df"}; for gaussian fits the scale is estimated by maximum
#'   likelihood, as by \code{logLik.lm}.
#'
#' @return \code{coef}, \code{fitted}, \code{residuals}: a matrix with one
#'   column per lambda, or a named vector for a single lambda. \code{logLik}:
#'   an object of class \code{"logLik"}. \code{summary}: an object of class
#'   \code{"summary.lomvara"}. \code{print}: its argument, invisibly.
#' @name lomvara-methods
#' @examples
#' fit <- lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                node = "node", lambda = c(10, 1, 0.1))
#' fit
#' summary(fit, s = 1)
#' head(coef(fit))
#' head(fitted(fit, s = 1))
#' head(residuals(fit, s = 1))
#' logLik(fit, s = 1)
#' AIC(logLik(fit, s = 1))
NULL

#' @rdname lomvara-methods
#' @export
print.lomvara <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(family_label(x$family), " on a network of ", length(x$nodes), " nodes (",
      x$nobs, " observed), ", ncol(x$x), " covariate", if (ncol(x$x) != 1L) "s", "\n\n", sep = "")
  tab <- data.frame(Df = round(x$df, 2), `%Dev` = round(100 * x$dev.ratio, 2),
                    Lambda = signif(x$lambda, digits), check.names = FALSE)
  if (!all(x$converged)) tab$Converged <- x$converged
  print(tab, digits = digits)
  invisible(x)
}

family_label <- function(family) {
  switch(family, gaussian = "Penalised least squares", binomial = "Penalised logistic regression",
         cox = "Penalised Cox regression")
}

#' @rdname lomvara-methods
#' @export
coef.lomvara <- function(object, s = NULL, ...) {
  s <- check_s(s, object)
  k <- match_lambda(s, object)
  out <- rbind(object$alpha[, k, drop = FALSE], object$beta[, k, drop = FALSE])
  rownames(out) <- c(paste0("(Intercept):", object$nodes), rownames(object$beta))
  colnames(out) <- lambda_names(s)
  drop_single(out)
}

drop_single <- function(m) if (ncol(m) == 1L) stats::setNames(m[, 1L], rownames(m)) else m

#' @rdname lomvara-methods
#' @export
fitted.lomvara <- function(object, s = NULL, ...) {
  s <- check_s(s, object)
  k <- match_lambda(s, object)
  out <- mean_of(object$family, object$linear.predictors[, k, drop = FALSE])
  dimnames(out) <- list(object$nodes[object$observed], lambda_names(s))
  drop_single(out)
}

#' @rdname lomvara-methods
#' @export
residuals.lomvara <- function(object, s = NULL,
                              type = c("deviance", "pearson", "response", "martingale"), ...) {
  type <- check_choice(type, c("deviance", "pearson", "response", "martingale"), "type")
  s <- check_s(s, object)
  k <- match_lambda(s, object)
  eta <- object$linear.predictors[, k, drop = FALSE]
  y <- object$y
  w <- object$weights
  if (object$family == "cox") {
    if (!type %in% c("martingale", "deviance")) stop_arg("type", "must be \"martingale\" or \"deviance\" for Cox fits.")
    out <- apply(eta, 2L, function(e) {
      m <- object$delta - exp(e) * cox_terms(e, y, object$delta)$cumhaz
      if (type == "martingale") m
      else sign(m) * sqrt(-2 * (m + ifelse(object$delta == 1, log(object$delta - m), 0)))
    })
  } else {
    if (type == "martingale") stop_arg("type", "\"martingale\" is for Cox fits only.")
    mu <- mean_of(object$family, eta)
    out <- switch(type,
      response = y - mu,
      pearson = if (object$family == "gaussian") sqrt(w) * (y - mu) else (y - mu) / sqrt(mu * (1 - mu)),
      deviance = if (object$family == "gaussian") sqrt(w) * (y - mu)
                 else sign(y - mu) * sqrt(-2 * (y * log(mu) + (1 - y) * log(1 - mu)))
    )
  }
  out <- matrix(out, ncol = length(k), dimnames = list(object$nodes[object$observed], lambda_names(s)))
  drop_single(out)
}

#' @rdname lomvara-methods
#' @export
logLik.lomvara <- function(object, s = NULL, ...) {
  s <- check_single_s(s, object)
  k <- match_lambda(s, object)
  n <- object$nobs
  df <- object$df[k]
  val <- switch(object$family,
    gaussian = {
      w <- object$weights
      df <- df + 1
      0.5 * (sum(log(w)) - n * (log(2 * pi) + 1 - log(n) + log(object$deviance[k])))
    },
    binomial = -object$deviance[k] / 2,
    cox = -object$deviance[k] / 2
  )
  structure(val, nobs = n, df = df, class = "logLik")
}

#' @rdname lomvara-methods
#' @export
nobs.lomvara <- function(object, ...) object$nobs

#' @rdname lomvara-methods
#' @export
deviance.lomvara <- function(object, s = NULL, ...) {
  s <- check_s(s, object)
  stats::setNames(object$deviance[match_lambda(s, object)], lambda_names(s))
}

#' @rdname lomvara-methods
#' @export
summary.lomvara <- function(object, s = NULL, ...) {
  s <- check_single_s(s, object)
  k <- match_lambda(s, object)
  obs <- object$observed
  structure(list(
    call = object$call, family = object$family, lambda = s,
    coefficients = object$beta[, k],
    intercepts = summary(object$alpha[, k]),
    intercepts_observed = summary(object$alpha[obs, k]),
    df = object$df[k], deviance = object$deviance[k], nulldev = object$nulldev,
    dev.ratio = object$dev.ratio[k], converged = object$converged[k],
    nobs = object$nobs, nnodes = length(object$nodes), ridge = object$ridge,
    logLik = stats::logLik(object, s = s)
  ), class = "summary.lomvara")
}

#' @rdname lomvara-methods
#' @export
print.summary.lomvara <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(family_label(x$family), " at lambda = ", format(signif(x$lambda, digits)),
      if (x$ridge > 0) paste0(" (ridge ", format(x$ridge), ")"), "\n", sep = "")
  cat(x$nobs, " observed nodes of ", x$nnodes, "\n\n", sep = "")
  if (length(x$coefficients)) {
    cat("Covariate coefficients (unpenalised):\n")
    print(signif(x$coefficients, digits))
    cat("\n")
  }
  cat("Node intercepts, observed nodes:\n")
  print(signif(x$intercepts_observed, digits))
  cat("\nEffective degrees of freedom: ", format(signif(x$df, digits)), "\n", sep = "")
  cat("Deviance: ", format(signif(x$deviance, digits)), " (null ", format(signif(x$nulldev, digits)),
      ", ", format(round(100 * x$dev.ratio, 1)), "% explained)\n", sep = "")
  cat("Log-likelihood: ", format(signif(as.numeric(x$logLik), digits)), "\n", sep = "")
  if (!x$converged) cat("The fit did not converge.\n")
  invisible(x)
}
