#' lomvara: regression with network-penalised node intercepts
#'
#' Every node of a network carries an intercept of its own; a penalty
#' \eqn{\lambda \alpha' L \alpha} built from the graph Laplacian \eqn{L}
#' pulls the intercepts of linked nodes together, while covariates share
#' unpenalised coefficients. Start with \code{\link{lomvara}} (fits),
#' \code{\link{cv_lomvara}} (choice of lambda), \code{\link{predict.lomvara}}
#' (prediction, also for nodes without data) and
#' \code{\link{network_laplacian}} (networks in).
#'
#' @keywords internal
#' @name lomvara-package
#' @aliases lomvara-package
#' @useDynLib lomvara, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom stats coef fitted residuals logLik nobs deviance predict
#' @importFrom graphics plot
"_PACKAGE"

#' @importFrom survival Surv
#' @export
survival::Surv
