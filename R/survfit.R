#' Predicted survival curves of a Cox fit
#'
#' The survival curves of given nodes and covariate values from a
#' network-penalised Cox fit at one lambda: the baseline cumulative hazard of
#' each stratum, estimated at the fit's linear predictors with the fit's
#' handling of tied event times (Breslow's increments for \code{ties =
#' "breslow"}, Efron's for \code{"efron"}, as \code{survfit.coxph} takes
#' them), multiplied by the relative risk \eqn{\exp(\eta)} of each new row,
#' and \eqn{S(t) = \exp(-\Lambda(t))}.
#'
#' The rows are given as to \code{\link{predict.lomvara}}: nodes of the
#' network with or without data, or new nodes linked to it through
#' \code{newlinks}, with their covariates in \code{newdata} (formula fits) or
#' \code{newx}. A stratified fit gives each row the baseline of its stratum,
#' read from the strata variables in \code{newdata} (formula fits) or from
#' \code{newstrata}.
#'
#' At a very large lambda all intercepts are equal and the curves are those
#' of \code{survfit(coxph(...), newdata)} with the same \code{ties}. The
#' curves carry no standard errors or confidence limits (\code{conf.type =
#' "none"}): the penalised intercepts have no sampling variance of the kind
#' those limits need.
#'
#' @param formula a Cox fit of \code{\link{lomvara}} (the argument is named
#'   as the generic's).
#' @param newdata,newx,node,newlinks,newoffset the rows whose curves are
#'   wanted, as in \code{\link{predict.lomvara}}.
#' @param newstrata for a stratified fit by the x / y interface, the stratum
#'   of each row (a formula fit reads its strata variables from
#'   \code{newdata}).
#' @param s the lambda (one value) at which the curves are wanted; may be
#'   omitted when the fit has a single lambda. Values between those of the
#'   path are interpolated as in \code{\link{predict.lomvara}}. For a
#'   cross-validation (\code{"cv_lomvara"}) \code{"lambda.1se"} (default),
#'   \code{"lambda.min"} or a value.
#' @param ... not used: an unknown argument is an error.
#' @return A \code{"survfit"} object of package \pkg{survival}: for an
#'   unstratified fit \code{surv} and \code{cumhaz} are matrices with one
#'   column per row, for a stratified one the curves follow one another with
#'   \code{strata} giving their lengths (one curve per row, on its stratum's
#'   times).
#' @seealso \code{\link{predict.lomvara}} (types \code{"expected"} and
#'   \code{"survival"}), \code{\link{concordance.lomvara}}
#' @examples
#' library(survival)
#' fc <- lomvara(Surv(time, status) ~ x1, data = karate_sim, network = karate,
#'               node = "node", family = "cox", lambda = 1)
#' sf <- survfit(fc, newdata = data.frame(x1 = c(0, 0)), node = c("1", "34"))
#' summary(sf, times = c(1, 5))
#' @importFrom survival survfit
#' @export
survfit.lomvara <- function(formula, newdata = NULL, newx = NULL, node = NULL, newlinks = NULL,
                            newoffset = NULL, newstrata = NULL, s = NULL, ...) {
  check_no_dots(..., fn = "survfit.lomvara")
  object <- formula
  fam <- lomvara_family(object$family)
  if (is.null(fam$baseline)) {
    stop_arg("formula", "is a ", fam$name, " fit: survival curves are for ",
             families_with("baseline"), " fits.")
  }
  s <- one_lambda(object, s)
  if (is.null(newdata) && is.null(newx) && is.null(node) && is.null(newlinks)) {
    stop_arg("node", "is missing: give the nodes of the curves (and their covariates in ",
             if (is.null(object$terms)) "`newx`" else "`newdata`", ").")
  }
  if (!is.null(newdata) && !is.null(object$terms)) {
    node <- resolve_node(substitute(node), newdata, parent.frame())
  }
  eta <- do.call(predict.lomvara, list(object, newdata = newdata, newx = newx, node = node,
                                       newlinks = newlinks, newoffset = newoffset, s = s))
  labels <- make.unique(names(eta) %||% as.character(seq_along(eta)))
  if (!is.null(newdata) && nrow(newdata) == length(eta)) labels <- rownames(newdata)
  g <- new_strata(object, newdata, newstrata, length(eta))
  at <- path_at(object, s, FALSE, parent.frame())
  base <- fam$baseline(drop(linear_predictors_at(object, at)), object$response)
  curves <- lapply(seq_along(eta), function(r) {
    b <- base[[g[r]]]
    b$cumhaz <- baseline_cumhaz(b, -Inf, b$time, rep(eta[[r]], length(b$time)))
    b
  })
  stack <- function(field) unlist(lapply(curves, `[[`, field), use.names = FALSE)
  counting <- any(vapply(base, function(b) isTRUE(b$counting), logical(1)))
  if (max(object$response$strata) == 1L) {
    b <- curves[[1L]]
    cumhaz <- matrix(stack("cumhaz"), ncol = length(curves), dimnames = list(NULL, labels))
    out <- c(list(n = b$n), b[c("time", "n.risk", "n.event", "n.censor")],
             list(surv = exp(-cumhaz), cumhaz = cumhaz))
  } else {
    out <- list(n = vapply(curves, `[[`, 0L, "n"), time = stack("time"),
                n.risk = stack("n.risk"), n.event = stack("n.event"),
                n.censor = stack("n.censor"),
                strata = stats::setNames(vapply(curves, function(b) length(b$time), 0L), labels),
                surv = exp(-stack("cumhaz")), cumhaz = stack("cumhaz"))
  }
  out$type <- if (counting) "counting" else "right"
  out$conf.type <- "none"
  out$lambda <- s
  out$call <- match.call()
  structure(out, class = "survfit")
}

#' @rdname survfit.lomvara
#' @export
survfit.cv_lomvara <- function(formula, ..., s = c("lambda.1se", "lambda.min")) {
  out <- survfit.lomvara(formula$lomvara.fit, ..., s = cv_s(formula, s))
  out$call <- match.call()
  out
}

# The one lambda of a survival curve or a concordance: s, or the fit's only
# lambda.
one_lambda <- function(object, s) {
  if (is.null(s)) {
    if (length(object$lambda) == 1L) return(object$lambda)
    stop_arg("s", "must give the lambda (one value) at which to compute: the fit has a path of ",
             length(object$lambda), ".")
  }
  check_s_values(s)
  if (length(s) != 1L) stop_arg("s", "must be one lambda value, not ", length(s), ".")
  as.numeric(s)
}

# The families that have a given field, for messages.
families_with <- function(field) {
  has <- names(families)[!vapply(families, function(f) is.null(f[[field]]), logical(1))]
  paste0("family = \"", has, "\"", collapse = " or ")
}

# The stratum (its code in the fit) of each of n new rows: from the strata
# variables in `newdata` for a formula fit, from `newstrata` for an x / y
# fit; all 1 for an unstratified fit.
new_strata <- function(object, newdata, newstrata, n) {
  levels <- object$response$strata_levels
  if (is.null(levels)) {
    if (!is.null(newstrata)) stop_arg("newstrata", "is for stratified fits; this fit has no strata.")
    return(rep(1L, n))
  }
  if (!is.null(object$terms)) {
    arg <- "newdata"
    if (!is.null(newstrata)) {
      stop_arg("newstrata", "is for fits by the x / y interface; a formula fit reads its strata ",
               "variables from `newdata`.")
    }
    if (is.null(newdata)) stop_arg("newdata", "must hold the strata variables of the fit.")
    value <- strata_of_data(object, newdata)
  } else {
    arg <- "newstrata"
    if (is.null(newstrata)) stop_arg("newstrata", "must give the stratum of each new row: the fit is stratified.")
    value <- newstrata
  }
  if (length(value) != n || anyNA(value)) {
    stop_arg(arg, "must give the stratum of each of the ", n, " new rows, without NA.")
  }
  g <- match(as.character(value), levels)
  if (anyNA(g)) {
    stop_arg(arg, "names strata that the fit does not have: ",
             paste(utils::head(unique(as.character(value)[is.na(g)]), 5L), collapse = ", "),
             " (the fit's: ", paste(levels, collapse = ", "), ").")
  }
  g
}

# The strata() terms of a formula fit evaluated in `data`, labelled as the
# fit labelled its strata.
strata_of_data <- function(object, data) {
  scope <- new.env(parent = environment(object$terms) %||% baseenv())
  scope$strata <- survival::strata
  vars <- object$response$strata_vars
  vals <- lapply(vars, function(v) {
    tryCatch(eval(str2lang(v), as.list(data), scope), error = function(e) {
      stop_arg("newdata", "must hold the strata variables of the fit (", v, "): ",
               conditionMessage(e), ".")
    })
  })
  if (length(vals) == 1L) vals[[1L]] else interaction(vals, drop = TRUE)
}

# Cox predictions of type "expected" and "survival" (as predict.coxph names
# them) from the rows' linear predictors eta (one column per lambda of
# `at`). They need each row's times: the fit's own for its observations
# (`fitted`), else the Surv response in `newdata`.
cox_predict_type <- function(type, eta, object, at, newdata, fitted) {
  eta_fit <- linear_predictors_at(object, at)
  resp <- object$response
  expected <- matrix(NA_real_, nrow(eta), ncol(eta), dimnames = dimnames(eta))
  if (fitted) {
    for (k in seq_len(ncol(eta))) {
      expected[, k] <- cox_terms(eta_fit[, k], resp)$expected
    }
  } else {
    y <- new_survival_times(object, newdata, nrow(eta))
    g <- new_strata(object, newdata, NULL, nrow(eta))
    for (k in seq_len(ncol(eta))) {
      base <- cox_baseline(eta_fit[, k], resp)
      for (s in unique(g)) {
        r <- which(g == s)
        expected[r, k] <- baseline_cumhaz(base[[s]], y[r, 1], y[r, 2], eta[r, k])
      }
    }
  }
  if (type == "expected") expected else exp(-expected)
}

# start, stop and status of new rows, from the Surv response in newdata.
new_survival_times <- function(object, newdata, n) {
  if (is.null(object$terms) || is.null(newdata)) {
    stop_arg("newdata", "must hold the Surv() response of the new rows: expected events and ",
             "survival need their times (for a formula fit).")
  }
  mf <- tryCatch(stats::model.frame(object$terms, newdata, na.action = stats::na.pass,
                                    xlev = object$xlevels),
                 error = function(e) {
                   stop_arg("newdata", "must hold the Surv() response of the new rows: ",
                            conditionMessage(e), ".")
                 })
  y <- stats::model.response(mf)
  if (!inherits(y, "Surv") || !attr(y, "type") %in% c("right", "counting") || nrow(y) != n) {
    stop_arg("newdata", "must give a right-censored or (start, stop] Surv() response for each new row.")
  }
  m <- unclass(y)
  out <- if (attr(y, "type") == "right") cbind(-Inf, m[, 1], m[, 2]) else m[, 1:3]
  if (anyNA(out)) stop_arg("newdata", "must give the times of each new row, without NA.")
  out
}

# survfit() of survival, for fits without attaching survival
#' @export
survival::survfit
