"""varnel.exchange_profile"""
import logging

LOGGER = logging.getLogger(__name__)
