#' Concordance of a Cox fit
#'
#' Harrell's C of a network-penalised Cox fit at one lambda, computed by
#' \code{survival::concordance}: the fraction of comparable pairs of
#' observations whose order of survival times the linear predictors get
#' right (a larger risk for the shorter time), within strata and with the
#' case weights, ties counting half as there. With \code{newdata} the rows
#' of new data and their \code{Surv()} response are used, with their nodes
#' and links given as to \code{\link{predict.lomvara}}.
#'
#' @param object a Cox fit of \code{\link{lomvara}}.
#' @param ... not used: an unknown argument is an error (the comparison of
#'   several fits that \code{concordance} offers for \code{coxph} is not
#'   available).
#' @param s the lambda (one value); may be omitted when the fit has a single
#'   lambda. For a cross-validation (\code{"cv_lomvara"}) \code{"lambda.1se"}
#'   (default), \code{"lambda.min"} or a value.
#' @param newdata,node,newlinks new rows of a formula fit, with a
#'   \code{Surv()} response, as in \code{\link{predict.lomvara}}; by default
#'   the fit's own observations.
#' @return The \code{"concordance"} object of \code{survival::concordance}
#'   (its \code{concordance} element is Harrell's C).
#' @seealso \code{\link{cv_lomvara}} (\code{type.measure = "C"}),
#'   \code{\link{survfit.lomvara}}
#' @examples
#' library(survival)
#' fc <- lomvara(Surv(time, status) ~ x1, data = karate_sim, network = karate,
#'               node = "node", family = "cox", lambda = 1)
#' concordance(fc)$concordance
#' @export
concordance.lomvara <- function(object, ..., s = NULL, newdata = NULL, node = NULL,
                                newlinks = NULL) {
  check_no_dots(..., fn = "concordance.lomvara")
  fam <- lomvara_family(object$family)
  if (is.null(fam$baseline)) {
    stop_arg("object", "is a ", fam$name, " fit: its concordance is for ", families_with("baseline"),
             " fits.")
  }
  s <- one_lambda(object, s)
  if (is.null(newdata)) {
    if (!is.null(node) || !is.null(newlinks)) {
      stop_arg("newdata", "must hold the new rows (with their Surv() response) that `node` and ",
               "`newlinks` describe.")
    }
    at <- path_at(object, s, FALSE, parent.frame())
    eta <- drop(linear_predictors_at(object, at))
    resp <- object$response
    out <- concordance_fit(eta, resp$y, resp$weights, resp$strata)
  } else {
    if (!is.null(object$terms)) node <- resolve_node(substitute(node), newdata, parent.frame())
    eta <- do.call(stats::predict, list(object, newdata = newdata, node = node,
                                        newlinks = newlinks, s = s))
    y <- new_survival_times(object, newdata, length(eta))
    out <- concordance_fit(as.numeric(eta), y, rep(1, length(eta)),
                           new_strata(object, newdata, NULL, length(eta)))
  }
  out$call <- match.call()
  out
}

#' @rdname concordance.lomvara
#' @export
concordance.cv_lomvara <- function(object, ..., s = c("lambda.1se", "lambda.min")) {
  out <- concordance.lomvara(object$lomvara.fit, ..., s = cv_s(object, s))
  out$call <- match.call()
  out
}

# survival::concordance of linear predictors eta with times y (start, stop,
# status; start -Inf for right-censored data), case weights and strata: a
# larger eta predicts a shorter time.
concordance_fit <- function(eta, y, weights, strata) {
  surv <- if (any(is.finite(y[, 1]))) survival::Surv(y[, 1], y[, 2], y[, 3])
          else survival::Surv(y[, 2], y[, 3])
  st <- strata
  survival::concordance(surv ~ eta + strata(st), weights = weights, reverse = TRUE)
}

# concordance() of survival, for fits without attaching survival
#' @export
survival::concordance
