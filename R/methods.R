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
#'   \code{coef} also takes values between those of the path, interpolated
#'   linearly in lambda as by \code{glmnet}.
#' @param exact for \code{coef}: \code{TRUE} refits the model with the
#'   values of \code{s} added to the path instead of interpolating.
#' @param digits significant digits to print.
#' @param type for \code{residuals}: \code{"deviance"}, \code{"pearson"},
#'   \code{"response"} or \code{"working"} (gaussian, binomial, poisson), or
#'   \code{"martingale"} and \code{"deviance"} (Cox, with the baseline hazard
#'   of the fit's \code{ties}); the default is the family's first.
#' @param ... not used: an unknown argument is an error.
#'
#' @details \code{coef} returns the intercepts of all network nodes, named
#'   \code{"(Intercept):<node>"}, followed by the covariate coefficients.
#'   \code{logLik} gives the unpenalised log-likelihood (Cox: the log partial
#'   likelihood) at the penalised estimates, with the effective degrees of
#'   freedom (trace of the hat matrix, plus one for the gaussian scale) as
#'   \code{"df"}; for gaussian fits the scale is estimated by maximum
#'   likelihood, as by \code{logLik.lm}. \code{sigma} (gaussian) is the
#'   residual scale \eqn{\sqrt{RSS / (n - df)}} with the effective degrees of
#'   freedom. \code{family} returns the \pkg{stats} family object (for Cox a
#'   list of class \code{"family"} whose \code{family} is \code{"cox"}).
#'   With \code{na.action = na.exclude}, \code{fitted} and \code{residuals}
#'   are padded with \code{NA} at the excluded rows, as for \code{lm}.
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
  check_no_dots(..., fn = "print.lomvara")
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(lomvara_family(x$family)$label, " on a network of ", length(x$nodes), " nodes (",
      length(unique(x$observed)), " observed, ", x$nobs, " observation", if (x$nobs != 1L) "s",
      "), ", ncol(x$x), " covariate", if (ncol(x$x) != 1L) "s", "\n\n", sep = "")
  tab <- data.frame(Df = round(x$df, 2), `%Dev` = round(100 * x$dev.ratio, 2),
                    Lambda = signif(x$lambda, digits), check.names = FALSE)
  if (!all(x$converged)) tab$Converged <- x$converged
  print(tab, digits = digits)
  print_df_note(x$df_probes, "$df_probes")
  invisible(x)
}

# Whether the fit's degrees of freedom at its k-th lambda are a probe estimate.
df_estimated <- function(object, k) isTRUE(object$df_probes[k] > 0L)

# The line under a printed Df column when some of its values are estimates
# from random probes (`probes`: the probes behind each, 0 exact), saying
# where the counts are (`field`).
print_df_note <- function(probes, field) {
  estimated <- sum(probes > 0, na.rm = TRUE)
  if (!estimated) return(invisible())
  cat("\nDf estimated from random probes",
      if (estimated < length(probes)) paste(" at", estimated, "of the", length(probes), "lambdas"),
      " (see ", field, " and ?lomvara_control)\n", sep = "")
}

#' @rdname lomvara-methods
#' @export
coef.lomvara <- function(object, s = NULL, exact = FALSE, ...) {
  check_no_dots(..., fn = "coef.lomvara")
  at <- path_at(object, s, exact, parent.frame())
  out <- rbind(at$alpha, at$beta)
  rownames(out) <- c(paste0("(Intercept):", at$object$nodes), rownames(at$object$beta))
  colnames(out) <- lambda_names(at$s)
  drop_single(out)
}

drop_single <- function(m) if (ncol(m) == 1L) stats::setNames(m[, 1L], rownames(m)) else m

#' @rdname lomvara-methods
#' @export
fitted.lomvara <- function(object, s = NULL, ...) {
  check_no_dots(..., fn = "fitted.lomvara")
  s <- check_s(s, object)
  k <- match_lambda(s, object)
  out <- lomvara_family(object$family)$mean(object$linear.predictors[, k, drop = FALSE])
  dimnames(out) <- list(object$nodes[object$observed], lambda_names(s))
  drop_single(stats::naresid(object$na.action, out))
}

#' @rdname lomvara-methods
#' @export
residuals.lomvara <- function(object, s = NULL, type = NULL, ...) {
  check_no_dots(..., fn = "residuals.lomvara")
  fam <- lomvara_family(object$family)
  type <- if (is.null(type)) fam$residual_types[1L] else check_choice(type, fam$residual_types, "type")
  s <- check_s(s, object)
  k <- match_lambda(s, object)
  eta <- object$linear.predictors[, k, drop = FALSE]
  out <- vapply(seq_along(k), function(j) fam$residuals(eta[, j], object$response, type),
                numeric(nrow(eta)))
  out <- matrix(out, ncol = length(k), dimnames = list(object$nodes[object$observed], lambda_names(s)))
  drop_single(stats::naresid(object$na.action, out))
}

#' @rdname lomvara-methods
#' @export
logLik.lomvara <- function(object, s = NULL, ...) {
  check_no_dots(..., fn = "logLik.lomvara")
  s <- check_single_s(s, object)
  k <- match_lambda(s, object)
  fam <- lomvara_family(object$family)
  val <- fam$loglik(object$linear.predictors[, k], object$response)
  structure(val, nobs = object$nobs, df = object$df[k] + fam$loglik_df, class = "logLik")
}

#' @rdname lomvara-methods
#' @export
nobs.lomvara <- function(object, ...) object$nobs

#' @rdname lomvara-methods
#' @export
deviance.lomvara <- function(object, s = NULL, ...) {
  check_no_dots(..., fn = "deviance.lomvara")
  s <- check_s(s, object)
  stats::setNames(object$deviance[match_lambda(s, object)], lambda_names(s))
}

#' @rdname lomvara-methods
#' @importFrom stats family sigma
#' @export
family.lomvara <- function(object, ...) lomvara_family(object$family)$stats_family()

#' @rdname lomvara-methods
#' @export
sigma.lomvara <- function(object, s = NULL, ...) {
  check_no_dots(..., fn = "sigma.lomvara")
  fam <- lomvara_family(object$family)
  if (!fam$scale_estimated) {
    stop_arg("object", "is a ", fam$name, " fit, which has no scale to estimate; sigma() is for ",
             "gaussian fits.")
  }
  s <- check_s(s, object)
  k <- match_lambda(s, object)
  n <- sum(object$weights > 0)
  df <- object$df[k]
  # degrees of freedom the fit skipped (df = FALSE) are computed here
  for (j in which(is.na(df) & s > 0)) {
    df[j] <- tryCatch(fit_inference(object, s[j], need_nodes = TRUE)$edf,
                      lomvara_argument_error = function(e) NA_real_)
  }
  rdf <- n - df
  if (any(!is.finite(rdf)) || any(rdf <= 0)) {
    stop_arg("s", "leaves no residual degrees of freedom (n - df <= 0, or df not computed): ",
             "the scale cannot be estimated there.")
  }
  stats::setNames(sqrt(object$deviance[k] / rdf), lambda_names(s))
}

#' @rdname lomvara-methods
#' @export
summary.lomvara <- function(object, s = NULL, ...) {
  check_no_dots(..., fn = "summary.lomvara")
  s <- check_single_s(s, object)
  k <- match_lambda(s, object)
  obs <- unique(object$observed)
  fam <- lomvara_family(object$family)
  # where the fit gives no standard errors (lambda = 0, no convergence) the
  # tables carry NA and the summary says why
  inf <- tryCatch(fit_inference(object, s), lomvara_argument_error = function(e) e)
  failed <- inherits(inf, "error")
  structure(list(
    call = object$call, family = object$family, lambda = s,
    coefficients = if (failed) coefficient_table_without_se(object, k) else coefficient_table(inf),
    intercepts = if (failed) intercept_table_without_sd(object, k) else intercept_table(inf),
    se.note = if (failed) conditionMessage(inf),
    scale = if (!failed && isTRUE(fam$scale_estimated)) inf$scale,
    edf = if (failed) object$df[k] else inf$edf,
    edf.estimated = if (failed) df_estimated(object, k) else inf$edf_estimated,
    residual.df = if (!failed) reference_df(inf),
    df = object$df[k], deviance = object$deviance[k], nulldev = object$nulldev,
    dev.ratio = object$dev.ratio[k], converged = object$converged[k],
    nobs = object$nobs, nobserved = length(obs), nnodes = length(object$nodes),
    ridge = object$ridge, logLik = stats::logLik(object, s = s),
    lambda.method = object$lambda.method, criterion = object$criterion
  ), class = "summary.lomvara")
}

# Minimum, quartiles, mean and maximum, NA when there is nothing to summarise.
six_numbers <- function(v) {
  v <- v[!is.na(v)]
  if (!length(v)) return(stats::setNames(rep(NA_real_, 6L), c("Min.", "1st Qu.", "Median", "Mean", "3rd Qu.", "Max.")))
  q <- stats::quantile(v, c(0, 0.25, 0.5, 0.75, 1), names = FALSE)
  stats::setNames(c(q[1:3], mean(v), q[4:5]), c("Min.", "1st Qu.", "Median", "Mean", "3rd Qu.", "Max."))
}

#' @rdname lomvara-methods
#' @export
print.summary.lomvara <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(lomvara_family(x$family)$label, " at lambda = ", format(signif(x$lambda, digits)),
      if (!is.null(x$lambda.method)) paste0(" (chosen by ", x$lambda.method, ")"), "\n", sep = "")
  cat(x$nobs, " observations on ", x$nobserved, " observed nodes of ", x$nnodes, "\n\n", sep = "")
  if (!is.null(x$se.note)) cat("No standard errors: ", x$se.note, "\n\n", sep = "")
  if (nrow(x$coefficients)) {
    cat("Covariate coefficients (unpenalised):\n")
    stats::printCoefmat(x$coefficients, digits = digits, has.Pvalue = TRUE)
    cat("\n")
  }
  ints <- x$intercepts
  cat("Node intercepts, observed nodes (estimate and posterior sd):\n")
  o <- ints[ints$observed, , drop = FALSE]
  print(rbind(estimate = six_numbers(o$estimate), sd = six_numbers(o$sd)), digits = digits)
  if (identical(attr(ints, "sd_method"), "estimate")) {
    cat("(sds estimated from random probes; largest standard error of an sd ",
        format(signif(max(attr(ints, "sd_se"), na.rm = TRUE), 2)), ")\n", sep = "")
  }
  cat("\nEffective degrees of freedom: ", format(signif(x$edf, digits)),
      if (isTRUE(x$edf.estimated)) " (estimated from random probes)", "\n", sep = "")
  if (!is.null(x$scale)) {
    cat("Scale estimate: ", format(signif(x$scale, digits)), " (residual sd ",
        format(signif(sqrt(x$scale), digits)), " on ", format(signif(x$residual.df, digits)),
        " residual degrees of freedom)\n", sep = "")
  }
  cat("Deviance: ", format(signif(x$deviance, digits)), " (null ", format(signif(x$nulldev, digits)),
      ", ", format(round(100 * x$dev.ratio, 1)), "% explained)\n", sep = "")
  cat("Log-likelihood: ", format(signif(as.numeric(x$logLik), digits)), "\n", sep = "")
  if (!is.null(x$lambda.method)) {
    cat(x$lambda.method, " criterion at lambda: ", format(signif(x$criterion, digits)), "\n", sep = "")
  }
  if (!x$converged) cat("The fit did not converge.\n")
  invisible(x)
}
