#' Cross-validation of the penalty weight
#'
#' Fits the lambda path to all data, then again with each fold of nodes held
#' out, and measures how well the held-out nodes are predicted. A held-out
#' node's intercept is predicted from the network (it becomes a node without
#' an observation of the training fit, see \code{\link{predict.lomvara}}); its
#' response is used only to measure the loss.
#'
#' @param x,... the arguments of \code{\link{lomvara}} (a formula or
#'   covariates, then data or y, network, node, family, lambda, ...).
#' @param nfolds number of folds (at least 2), used when \code{foldid} is
#'   not given.
#' @param foldid optional fold number (1, 2, ...) of every observation, for
#'   reproducible folds; by default a random assignment.
#' @param type.measure loss: \code{"mse"} (mean squared error, the gaussian
#'   default), \code{"deviance"} (binomial deviance, the binomial default; for
#'   Cox the cross-validated partial likelihood of Verweij and van
#'   Houwelingen, the Cox default), \code{"class"} (misclassification rate)
#'   or \code{"auc"} (area under the ROC curve) for binomial, and \code{"C"}
#'   (Harrell's concordance) for Cox. \code{"default"} picks the family's
#'   default.
#' @param progress show a text progress bar over the folds; by default only
#'   in interactive sessions.
#'
#' @details For every fold the per-observation losses are averaged (for the
#'   Cox deviance: minus twice the partial likelihood of all data less that
#'   of the training data, both at the training fit, per event of the fold;
#'   for AUC and C: the value within the fold; binomial deviances use
#'   probabilities clipped into \code{[1e-5, 1 - 1e-5]}). \code{cvm} is the mean of
#'   the fold values weighted by the fold sizes (numbers of events for Cox)
#'   and \code{cvsd} its standard error. \code{lambda.min} optimises
#'   \code{cvm}; \code{lambda.1se} is the largest lambda whose \code{cvm} is
#'   within one standard error of that optimum, as in \code{cv.glmnet}.
#'
#' @return An object of class \code{"cv_lomvara"} with elements
#'   \code{lambda}, \code{cvm}, \code{cvsd}, \code{cvup}, \code{cvlo},
#'   \code{name} (the measure), \code{lambda.min}, \code{lambda.1se},
#'   \code{index} (their positions in \code{lambda}), \code{lomvara.fit} (the
#'   fit to all data), \code{foldid}, \code{fit.preval} (the held-out linear
#'   predictors, one row per observation, one column per lambda) and
#'   \code{converged} (a folds x lambda matrix). \code{coef},
#'   \code{predict} and \code{plot} work on it, with \code{s =
#'   "lambda.1se"} (default) or \code{"lambda.min"}.
#' @seealso \code{\link{lomvara}}, \code{\link{plot.cv_lomvara}}
#' @examples
#' cv <- cv_lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                  node = "node", nlambda = 20, foldid = rep(1:5, length.out = 34))
#' cv
#' coef(cv, s = "lambda.min")[c("x1", "x2")]
#' plot(cv)
#' @export
cv_lomvara <- function(x, ..., nfolds = 10L, foldid = NULL,
                       type.measure = c("default", "mse", "deviance", "class", "auc", "C"),
                       progress = interactive()) {
  # coerce: the fit to all data carries the prepared problem
  type.measure <- check_choice(type.measure, c("default", "mse", "deviance", "class", "auc", "C"),
                               "type.measure")
  # The fit is evaluated in the caller's frame, as if called there, so that
  # `node`, `weights` and `subset` find the caller's variables.
  fit_call <- match.call()
  fit_call[c("nfolds", "foldid", "type.measure", "progress")] <- NULL
  fit_call[[1L]] <- quote(lomvara::lomvara)
  names(fit_call)[names(fit_call) == "x"] <- ""  # the formula method calls it `formula`
  fit <- eval(fit_call, parent.frame())
  fit_call[[1L]] <- quote(lomvara)
  fit$call <- fit_call
  n <- fit$nobs

  # check
  measure <- check_measure(type.measure, fit$family)
  progress <- check_flag(progress, "progress")
  if (is.null(foldid) || !missing(nfolds)) {
    nfolds <- check_number(nfolds, "nfolds", lower = 2, upper = n, integer = TRUE)
  }
  if (is.null(foldid)) {
    foldid <- sample(rep(seq_len(nfolds), length.out = n))
  } else {
    if (!is.numeric(foldid) || length(foldid) != n || anyNA(foldid) || any(foldid != round(foldid))) {
      stop_arg("foldid", "must give a whole fold number for each of the ", n, " observations.")
    }
    if (length(unique(foldid)) < 2L) stop_arg("foldid", "must define at least two folds.")
    foldid <- match(foldid, sort(unique(foldid)))
  }
  folds <- sort(unique(foldid))

  # set up lambda: the path of the fit to all data
  lambda <- fit$lambda

  # fit
  preval <- matrix(NA_real_, n, length(lambda))
  fold_value <- matrix(NA_real_, length(folds), length(lambda))
  fold_weight <- numeric(length(folds))
  converged <- matrix(TRUE, length(folds), length(lambda))
  bar <- if (progress) utils::txtProgressBar(min = 0, max = length(folds), style = 3) else NULL
  for (f in folds) {
    test <- foldid == f
    eta <- fit_fold(fit, !test, lambda)
    converged[f, ] <- attr(eta, "converged")
    preval[test, ] <- eta[test, ]
    fv <- fold_loss(measure, fit, eta, test)
    fold_value[f, ] <- fv$value
    fold_weight[f] <- fv$weight
    if (!is.null(bar)) utils::setTxtProgressBar(bar, f)
  }
  if (!is.null(bar)) close(bar)
  if (!all(converged)) {
    warn_unconverged(colSums(!converged) == 0, lambda, fit$family, where = " in some folds")
  }

  # tidy
  ok <- fold_weight > 0 & rowSums(is.na(fold_value)) == 0
  if (sum(ok) < 2L) stop_arg("foldid", "leaves fewer than two folds on which the loss can be measured.")
  wt <- fold_weight[ok]
  fv <- fold_value[ok, , drop = FALSE]
  cvm <- colSums(fv * wt) / sum(wt)
  cvsd <- sqrt(colSums(sweep(fv, 2L, cvm)^2 * wt) / sum(wt) / (sum(ok) - 1L))
  larger_better <- measure %in% c("auc", "C")
  sgn <- if (larger_better) -1 else 1
  i_min <- which.min(sgn * cvm)
  i_1se <- min(which(sgn * cvm <= sgn * cvm[i_min] + cvsd[i_min]))

  # output
  structure(list(
    lambda = lambda, cvm = cvm, cvsd = cvsd, cvup = cvm + cvsd, cvlo = cvm - cvsd,
    name = measure_label(measure), measure = measure,
    lambda.min = lambda[i_min], lambda.1se = lambda[i_1se],
    index = c(min = i_min, `1se` = i_1se), lomvara.fit = fit, foldid = foldid,
    fit.preval = preval, converged = converged, call = match.call()
  ), class = "cv_lomvara")
}

check_measure <- function(type.measure, family) {
  allowed <- switch(family, gaussian = "mse", binomial = c("deviance", "mse", "class", "auc"),
                    cox = c("deviance", "C"))
  if (type.measure == "default") return(allowed[1L])
  if (!type.measure %in% allowed) {
    stop_arg("type.measure", "must be one of ", paste0("\"", allowed, "\"", collapse = ", "),
             " for family = \"", family, "\".")
  }
  type.measure
}

measure_label <- function(measure) {
  switch(measure, mse = "Mean squared error", deviance = "Deviance",
         class = "Misclassification error", auc = "AUC", C = "Harrell's C")
}

# Linear predictors of every observation from the fit to the training
# observations, which sees the held-out nodes as nodes without data.
fit_fold <- function(fit, train, lambda) {
  prob <- network_problem(fit$laplacian, fit$observed[train], fit$ridge, fit$engine)
  resp <- list(y = fit$y[train], delta = if (!is.null(fit$delta)) fit$delta[train])
  X <- fit$x[train, , drop = FALSE]
  w <- fit$weights[train]
  path <- fit_path(fit$family, X, prob, resp, w, lambda, fit$control, fit$engine, df = FALSE)
  tidy <- tidy_path(path, fit$family, X, prob, resp, w, lambda, fit$control$score_tol, fit$engine)
  eta <- tidy$alpha[fit$observed, , drop = FALSE] + fit$x %*% tidy$beta
  attr(eta, "converged") <- tidy$converged
  eta
}

# Loss of the held-out observations for each lambda, and the fold's weight.
fold_loss <- function(measure, fit, eta, test) {
  y <- fit$y[test]
  e <- eta[test, , drop = FALSE]
  w <- fit$weights[test]
  if (fit$family == "cox") {
    d <- fit$delta
    ev <- sum(d[test])
    if (ev == 0) return(list(value = rep(NA_real_, ncol(eta)), weight = 0))
    value <- apply(eta, 2L, function(et) {
      if (measure == "C") return(harrell_c(et[test], fit$y[test], d[test]))
      all <- cox_terms(et, fit$y, d)$loglik
      train <- cox_terms(et[!test], fit$y[!test], d[!test])$loglik
      -2 * (all - train) / ev
    })
    return(list(value = value, weight = ev))
  }
  mu <- mean_of(fit$family, e)
  value <- switch(measure,
    mse = colSums(w * (y - mu)^2) / sum(w),
    deviance = {
      mu <- pmin(pmax(mu, 1e-5), 1 - 1e-5)     # a confident miss costs at most -2 log(1e-5)
      colMeans(-2 * (y * log(mu) + (1 - y) * log(1 - mu)))
    },
    class = colMeans(abs(y - (mu > 0.5))),
    auc = apply(e, 2L, auc_of, y = y)
  )
  list(value = value, weight = sum(w))
}

auc_of <- function(score, y) {
  n1 <- sum(y == 1)
  n0 <- sum(y == 0)
  if (n1 == 0 || n0 == 0) return(NA_real_)
  (sum(rank(score)[y == 1]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

# Harrell's concordance: among pairs where the shorter time is an event, the
# share in which that observation has the larger risk (ties count half).
# The pairs are counted in blocks of rows, so that a large fold needs memory
# for `block` rows of pairs at a time rather than for all of them.
harrell_c <- function(eta, time, delta, block = 1000L) {
  conc <- ties <- pairs <- 0
  for (start in seq(1L, length(eta), by = block)) {
    i <- start:min(start + block - 1L, length(eta))
    cmp <- outer(time[i], time, "<") & (delta[i] == 1)
    d <- outer(eta[i], eta, "-")
    conc <- conc + sum(cmp & d > 0)
    ties <- ties + sum(cmp & d == 0)
    pairs <- pairs + sum(cmp)
  }
  if (pairs == 0) return(NA_real_)
  (conc + 0.5 * ties) / pairs
}

#' Methods for cross-validated fits
#'
#' Coefficients and predictions of the fit to all data at a lambda chosen by
#' cross-validation, and a printed summary of the choice.
#'
#' @param object,x a \code{"cv_lomvara"} object.
#' @param s \code{"lambda.1se"} (default), \code{"lambda.min"} or lambda
#'   values of the path.
#' @param digits significant digits to print.
#' @param ... further arguments of \code{\link{coef.lomvara}} or
#'   \code{\link{predict.lomvara}} (\code{newdata}, \code{node},
#'   \code{newlinks}, \code{type}, ...).
#' @return As \code{\link{coef.lomvara}} and \code{\link{predict.lomvara}};
#'   \code{print} returns its argument invisibly.
#' @name cv_lomvara-methods
#' @examples
#' cv <- cv_lomvara(y ~ x1, data = karate_sim, network = karate, node = "node",
#'                  nlambda = 10, foldid = rep(1:4, length.out = 34))
#' cv
#' coef(cv)[c("x1")]
#' predict(cv, newdata = karate_sim[1:3, ], node = "node", s = "lambda.min")
NULL

#' @rdname cv_lomvara-methods
#' @export
coef.cv_lomvara <- function(object, s = c("lambda.1se", "lambda.min"), ...) {
  stats::coef(object$lomvara.fit, s = cv_s(object, s), ...)
}

#' @rdname cv_lomvara-methods
#' @export
predict.cv_lomvara <- function(object, ..., s = c("lambda.1se", "lambda.min")) {
  stats::predict(object$lomvara.fit, ..., s = cv_s(object, s))
}

cv_s <- function(object, s) {
  if (is.character(s)) {
    s <- match.arg(s, c("lambda.1se", "lambda.min"))
    return(object[[s]])
  }
  s
}

#' @rdname cv_lomvara-methods
#' @export
print.cv_lomvara <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Measure: ", x$name, ", ", length(unique(x$foldid)), " folds of nodes\n\n", sep = "")
  tab <- data.frame(Lambda = x$lambda[x$index], Index = x$index, Measure = x$cvm[x$index],
                    SE = x$cvsd[x$index], Df = x$lomvara.fit$df[x$index],
                    row.names = c("min", "1se"))
  print(tab, digits = digits)
  invisible(x)
}
