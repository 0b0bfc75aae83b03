#' Zachary's karate club network
#'
#' Friendship ties among the 34 members of a university karate club, observed
#' by W. W. Zachary between 1970 and 1972, as an edge list. Member 1 is the
#' club's instructor and member 34 its president; the club later split
#' between them.
#'
#' @format A data frame with 78 rows, one per undirected tie, and two integer
#'   columns \code{from} and \code{to} (member numbers 1 to 34, \code{from <
#'   to}). \code{network_laplacian(karate)} gives the 34 x 34 Laplacian with
#'   nodes named \code{"1"} to \code{"34"}.
#' @source Zachary, W. W. (1977). An information flow model for conflict and
#'   fission in small groups. \emph{Journal of Anthropological Research},
#'   33(4), 452--473. The ties were typed in from the published network;
#'   the script is \code{data-raw/karate.R} in the package sources.
#' @seealso \code{\link{karate_sim}}
#' @examples
#' head(karate)
#' L <- network_laplacian(karate)
#' table(degree = Matrix::diag(L))
"karate"

#' Simulated responses on the karate club network
#'
#' One simulated observation per member of the \code{\link{karate}} network
#' for each family. The true node intercepts \code{alpha} are the Laplacian
#' eigenvector of the network's main split (the eigenvector of the
#' second-smallest eigenvalue), scaled to standard deviation 1, so linked
#' members have similar intercepts. Simulated with a fixed seed by
#' \code{data-raw/karate.R} in the package sources.
#'
#' @format A data frame with 34 rows and 8 columns:
#' \describe{
#'   \item{node}{member number (1 to 34), matching the node names of the
#'     network;}
#'   \item{x1}{standard normal covariate;}
#'   \item{x2}{0/1 covariate;}
#'   \item{y}{gaussian response, \code{alpha + 0.5 x1 - x2} plus normal
#'     noise of standard deviation 0.5;}
#'   \item{case}{0/1 response, Bernoulli with success probability
#'     \code{plogis(alpha + 0.5 x1)};}
#'   \item{time, status}{survival time and event indicator (1 = event):
#'     exponential event times with rate \code{0.1 exp(alpha + 0.5 x1)},
#'     censored by independent exponential times of rate 0.05;}
#'   \item{alpha}{the true node intercepts.}
#' }
#' @source Simulated; see \code{data-raw/karate.R}.
#' @examples
#' str(karate_sim)
"karate_sim"

#' Sudden infant deaths in the counties of North Carolina
#'
#' Counts of sudden infant death syndrome (SIDS) and of live births in the
#' 100 counties of North Carolina for 1974--78 and 1979--84, the classic data
#' of disease mapping, with the counties' adjacency in
#' \code{\link{nc_adjacency}}.
#'
#' @format A data frame with 100 rows, one per county, and columns
#'   \describe{
#'   \item{county}{county name (the node names of \code{nc_adjacency});}
#'   \item{births74, sids74, nonwhite74}{live births, SIDS deaths and the
#'     proportion of non-white births, 1974--78;}
#'   \item{expected74}{the expected number of deaths, births times the
#'     state-wide rate of 1974--78;}
#'   \item{births79, sids79, nonwhite79, expected79}{the same for 1979--84;}
#'   \item{east, north}{county seat coordinates (miles, a local projection).}
#'   }
#' @source Cressie, N. (1993). \emph{Statistics for Spatial Data}, revised
#'   edition, Wiley; Cressie, N. and Chan, N. H. (1989). Spatial modeling of
#'   regional variables. \emph{Journal of the American Statistical
#'   Association}, 84, 393--401. Taken from the \code{nc.sids} data of the
#'   \pkg{spData} package by \code{data-raw/nc_sids.R} in the package sources.
#' @seealso \code{\link{nc_adjacency}}
#' @examples
#' # disease mapping: counts with an exposure offset, smoothed over the map
#' fit <- lomvara(sids74 ~ nonwhite74 + offset(log(expected74)), data = nc_sids,
#'                network = nc_adjacency, node = "county", family = "poisson",
#'                lambda = 2)
#' coef(fit)["nonwhite74"]
"nc_sids"

#' Adjacency of the counties of North Carolina
#'
#' The 246 pairs of neighbouring counties of North Carolina as an edge list
#' (counties sharing a boundary, as in Cressie and Chan 1989), for
#' \code{\link{nc_sids}}.
#'
#' @format A data frame with columns \code{from} and \code{to}, county names.
#' @source The \code{ncCR85.nb} neighbour list of the \pkg{spData} package,
#'   by \code{data-raw/nc_sids.R} in the package sources.
#' @seealso \code{\link{nc_sids}}
#' @examples
#' L <- network_laplacian(nc_adjacency)
#' summary(Matrix::diag(L))   # numbers of neighbours
"nc_adjacency"
