#' lomvara: regression with network-penalised node intercepts
#'
#' Every node of a network carries an intercept of its own; a penalty
#' \eqn{\lambda \alpha' L \alpha} built from the graph Laplacian \eqn{L}
#' pulls the intercepts of linked nodes together, while covariates share
#' unpenalised coefficients.
#'
#' @keywords internal
#' @useDynLib lomvara, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
